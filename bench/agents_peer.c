/* A minimal agent adapter for the connection manager's benchmark: it answers "initialize"
 * at once and ignores every other line, until its standard input closes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    char *line = NULL;
    size_t size = 0;
    while (getline(&line, &size, stdin) > 0) {
        if (strstr(line, "\"method\":\"initialize\"") == NULL) continue;
        const char *id = strstr(line, "\"id\":");
        if (id == NULL) continue;
        long long n = strtoll(id + 5, NULL, 10);
        printf("{\"jsonrpc\":\"2.0\",\"id\":%lld,\"result\":{\"protocolVersion\":1,"
               "\"agentCapabilities\":{},\"authMethods\":[],\"agentInfo\":{\"name\":\"bench-peer\"}}}\n",
               n);
        fflush(stdout);
    }
    free(line);
    return 0;
}
