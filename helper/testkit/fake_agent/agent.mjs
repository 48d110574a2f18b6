// A scriptable Agent Client Protocol agent for the agent host's suites:
// node agent.mjs SCRIPT.json PROGRAM [ARGS...], where PROGRAM is the name it was started as.
// The script (written by fake_agent.cpp) says what to answer; the agent records its argv, its
// environment, every line it receives and every hold it begins in the script's "record" file,
// one JSON object a line. A hold ends when a file of its name appears in "release_dir".
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";

const [scriptPath, program, ...args] = process.argv.slice(2);
const script = JSON.parse(readFileSync(scriptPath, "utf8"));
const record = (entry) => appendFileSync(script.record, JSON.stringify(entry) + "\n");
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const ignore = (code) => ["-c", `trap '' TERM; exec sleep ${code}`];

if (script.ignore_sigterm) process.on("SIGTERM", () => record({ signal: "SIGTERM" }));
const children = {};
if (script.group_child) children.group = spawn("/bin/sh", ignore(300), { stdio: "ignore" }).pid;
if (script.own_group_child) children.own = spawn("/bin/sh", ignore(300), { stdio: "ignore", detached: true }).pid;
record({ program, argv: args, env: process.env, pid: process.pid, children });

for (const line of script.stdout_noise ?? []) process.stdout.write(line + "\n");
const err = script.stderr ?? { lines: [] };
(async () => { for (const line of err.lines) { process.stderr.write(line + "\n"); await sleep(err.interval_ms ?? 0); } })();

// Every received line goes to the record before anything reads it.
let partial = "";
const decoder = new TextDecoder();
const input = Readable.toWeb(process.stdin).pipeThrough(new TransformStream({
  transform(bytes, out) {
    const lines = (partial + decoder.decode(bytes, { stream: true })).split("\n");
    partial = lines.pop();
    for (const line of lines) record({ line });
    out.enqueue(bytes);
  },
}));

if (script.raw || script.silent) {
  for (const piece of script.raw ?? []) {
    if (piece.hex !== undefined) process.stdout.write(Buffer.from(piece.hex, "hex"));
    else if (piece.fill !== undefined) process.stdout.write(Buffer.alloc(piece.bytes, piece.fill));
    else process.stdout.write(piece.text);
  }
  if (script.exit_after_raw !== undefined) process.stdout.end(() => process.exit(script.exit_after_raw));
  for await (const _ of input) { /* keep reading so the peer's writes never block */ }
} else {
  const acp = await import("@agentclientprotocol/sdk");
  let sessions = 0;
  const plain = (method) => {
    if (method === "session/new") return { sessionId: `fake-session-${++sessions}` };
    return {
      initialize: { protocolVersion: 1, agentCapabilities: {}, authMethods: [] },
      "session/prompt": { stopReason: "end_turn" },
    }[method] ?? {};
  };
  // A method's entry is a step, or {"calls": [STEP, ...]} picked by the request's rank.
  const calls = {};
  const stepFor = (method) => {
    const entry = script.methods?.[method] ?? {};
    calls[method] = (calls[method] ?? 0) + 1;
    if (!Array.isArray(entry.calls)) return entry;
    return entry.calls[Math.min(calls[method], entry.calls.length) - 1] ?? {};
  };
  const released = (name) => existsSync(join(script.release_dir, name));
  const text = (sessionId, message) => ({ sessionId, update: {
    sessionUpdate: "agent_message_chunk", content: { type: "text", text: message } } });
  const notifyAll = async (client, notifications) => {
    for (const { method, params } of notifications ?? []) await client.notify(method, params);
  };
  const serve = async ({ method, params, client, requestId }) => {
    const step = stepFor(method);
    await notifyAll(client, step.notify_first);
    if (step.delay_ms) await sleep(step.delay_ms);
    while (step.wait_for_file && !existsSync(step.wait_for_file)) await sleep(10);
    if (step.hold !== undefined) {
      record({ held: step.hold });
      while (!released(step.hold)) await sleep(10);
    }
    await notifyAll(client, step.notify);
    if (step.exit !== undefined) process.exit(step.exit);
    if (step.never) return new Promise(() => {});
    const sessionId = params?.sessionId ?? "fake-session-1";
    for (let i = 0; i < (step.updates ?? 0); i++) await client.notify("session/update", text(sessionId, `update ${i}`));
    for (const [i, chunk] of (step.chunks ?? []).entries()) {
      if (i > 0 && step.chunk_interval_ms) await sleep(step.chunk_interval_ms);
      await client.notify("session/update", text(sessionId, chunk));
    }
    if (step.permission) {
      const answer = await client.request("session/request_permission", { sessionId, ...step.permission });
      await client.notify("session/update", text(sessionId, `permission: ${JSON.stringify(answer)}`));
    }
    if (step.question) {
      const answer = await client.request("elicitation/create", { sessionId, ...step.question });
      await client.notify("session/update", text(sessionId, `question: ${JSON.stringify(answer)}`));
    }
    if (step.notify_after) afterAnswer.set(requestId, () => notifyAll(client, step.notify_after).catch(() => {}));
    if (step.error) throw new acp.RequestError(step.error.code, step.error.message, step.error.data);
    return step.result ?? plain(method);
  };
  const app = acp.agent({ name: "fake-agent" });
  for (const method of Object.values(acp.AGENT_METHODS))
    if (method !== "session/cancel") app.onRequest(method, serve);
  app.onRequest("*", serve);
  app.onNotification("*", () => {});
  // The answer to a request id, once written, lets that request's "notify_after" go: sent
  // from the handler instead, they could overtake the answer in the SDK's write queue.
  const afterAnswer = new Map();
  const stdout = Writable.toWeb(process.stdout).getWriter();
  const written = new TextDecoder();
  let unfinished = "";
  const output = new WritableStream({
    async write(bytes) {
      await stdout.write(bytes);
      const lines = (unfinished + written.decode(bytes, { stream: true })).split("\n");
      unfinished = lines.pop();
      for (const line of lines) {
        let frame;
        try { frame = JSON.parse(line); } catch { continue; }
        const send = frame?.method === undefined ? afterAnswer.get(frame?.id) : undefined;
        if (send) { afterAnswer.delete(frame.id); void send(); }
      }
    },
    close: () => stdout.close(),
    abort: (reason) => stdout.abort(reason),
  });
  await app.connect(acp.ndJsonStream(output, input)).closed;
  process.exit(0);
}
