// The official OpenAI and Anthropic clients, unmodified, against the gateway:
// a chat completion, a streamed chat completion, an Anthropic message,
// plain and streamed, and the model list, twice. The gateway forwards to a loopback fake provider whose
// answers the harness scripted; this script checks what the clients made of
// them and exits non-zero on the first mismatch.
//
//   HALYX_BASE_URL=http://127.0.0.1:<port> HALYX_TOKEN=<token> node run.mjs
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";

const base = process.env.HALYX_BASE_URL;
const token = process.env.HALYX_TOKEN;
if (!base || !token) {
  console.error("HALYX_BASE_URL and HALYX_TOKEN are required");
  process.exit(2);
}

function expect(what, got, want) {
  if (got !== want) {
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
  console.log(`ok   ${what}`);
}

const openai = new OpenAI({ apiKey: token, baseURL: `${base}/v1`, maxRetries: 0, timeout: 20000 });
const anthropic = new Anthropic({ apiKey: token, baseURL: base, maxRetries: 0, timeout: 20000 });

async function main() {
  const chat = await openai.chat.completions.create({
    model: "gpt-fake",
    messages: [{ role: "user", content: "Say hello" }],
  });
  expect("chat completion text", chat.choices[0].message.content, "Hello from the fake");
  expect("chat completion usage", chat.usage.total_tokens, 9);

  const stream = await openai.chat.completions.create({
    model: "gpt-fake",
    stream: true,
    messages: [{ role: "user", content: "Say hello slowly" }],
  });
  let streamed = "";
  let usageChunks = 0;
  for await (const chunk of stream) {
    if (chunk.usage) usageChunks++;
    for (const choice of chunk.choices) streamed += choice.delta?.content ?? "";
  }
  expect("streamed chat text", streamed, "Hello, streamed");
  expect("usage chunks the caller did not ask for", usageChunks, 0);

  const message = await anthropic.messages.create({
    model: "claude-fake",
    max_tokens: 64,
    messages: [{ role: "user", content: "Say hello" }],
  });
  expect("message text", message.content[0].text, "Hello from Claude fake");
  expect("message output tokens", message.usage.output_tokens, 5);

  const events = anthropic.messages.stream({
    model: "claude-fake",
    max_tokens: 64,
    messages: [{ role: "user", content: "Say hello slowly" }],
  });
  let deltas = 0;
  events.on("text", () => deltas++);
  const final = await events.finalMessage();
  expect("streamed message text", final.content[0].text, "Hello, streamed Claude");
  expect("streamed message deltas", deltas, 2);
  expect("streamed message stop reason", final.stop_reason, "end_turn");
  expect("streamed message output tokens", final.usage.output_tokens, 6);

  // The provider "listed" offers what its upstream lists; the second list
  // comes from the gateway's cache.
  for (const round of ["first", "second"]) {
    const ids = [];
    for await (const model of openai.models.list()) ids.push(model.id);
    expect(`${round} model list has listed/model-0`, ids.includes("listed/model-0"), true);
    expect(`${round} model list has listed/model-1`, ids.includes("listed/model-1"), true);
  }
}

main().then(
  () => console.log("all SDK calls passed"),
  (err) => {
    console.error(`FAIL ${err.stack ?? err}`);
    process.exit(1);
  },
);
