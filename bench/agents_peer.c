/* A minimal agent adapter for the connection manager's benchmark: it answers every request
 * at once ("initialize" with its capabilities, "session/new" with a session id of its own, unique among peers,
 * anything else with an empty object) and leaves notifications unanswered, until its
 * standard input closes. PEER_SLOW_LOAD_MS makes it wait that long before it answers
 * "session/load" (it answers nothing else meanwhile). Built with PEER_STREAMS (the hosting benchmark's
 * peer), it answers "session/prompt" with one agent message chunk "Hello" and then "end_turn". It reads frames as our host writes them, with "id" and "method"
 * ahead of "params", so it looks at that head alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is_method(const char *method, const char *name) {
    size_t n = strlen(name);
    return strncmp(method, name, n) == 0 && method[n] == '"';
}

int main(void) {
    char *line = NULL;
    size_t size = 0;
    long long sessions = 0;
    const char *slow = getenv("PEER_SLOW_LOAD_MS");
    long slow_ms = slow != NULL ? strtol(slow, NULL, 10) : 0;
    while (getline(&line, &size, stdin) > 0) {
        char *params = strstr(line, "\"params\":");
#ifdef PEER_STREAMS
        /* The prompt's session, for the chunk that answers it. */
        char session[256] = "";
        const char *named = params != NULL ? strstr(params, "\"sessionId\":\"") : NULL;
        if (named != NULL) {
            named += strlen("\"sessionId\":\"");
            size_t n = strcspn(named, "\"");
            if (n < sizeof session) {
                memcpy(session, named, n);
                session[n] = '\0';
            }
        }
#endif
        if (params != NULL) *params = '\0';
        const char *id = strstr(line, "\"id\":");
        const char *method = strstr(line, "\"method\":\"");
        if (id == NULL || method == NULL) continue; /* a notification, or an answer to us */
        id += strlen("\"id\":");
        int id_len = (int)strcspn(id, ",}");
        method += strlen("\"method\":\"");
        if (slow_ms > 0 && is_method(method, "session/load")) {
            struct timespec pause = {slow_ms / 1000, (slow_ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
        }
#ifdef PEER_STREAMS
        if (is_method(method, "session/prompt"))
            printf("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"%s\",\"update\":"
                   "{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"Hello\"}}}}\n",
                   session);
#endif
        printf("{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":", id_len, id);
        if (is_method(method, "initialize"))
            printf("{\"protocolVersion\":1,\"agentCapabilities\":{\"mcpCapabilities\":{\"http\":true},"
                   "\"sessionCapabilities\":{\"close\":{}},\"loadSession\":true},\"authMethods\":[],\"agentInfo\":{\"name\":\"bench-peer\"}}");
        else if (is_method(method, "session/new"))
            printf("{\"sessionId\":\"peer-%ld-session-%lld\"}", (long)getpid(), ++sessions);
#ifdef PEER_STREAMS
        else if (is_method(method, "session/prompt"))
            printf("{\"stopReason\":\"end_turn\"}");
#endif
        else
            printf("{}");
        printf("}\n");
        fflush(stdout);
    }
    free(line);
    return 0;
}
