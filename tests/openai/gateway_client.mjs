// Drives the coordinator's OpenAI-compatible gateway with the official OpenAI client and prints
// what the client made of each answer as one JSON object. Usage: node gateway_client.mjs BASE TOKEN
import OpenAI from 'openai';

const [base, token] = process.argv.slice(2);
const client = new OpenAI({ baseURL: base + '/v1', apiKey: token, maxRetries: 0, timeout: 20000 });
const ask = (content) => [{ role: 'user', content }];
const out = {};

const failure = (err) => ({
  kind: err?.constructor?.name,
  status: err?.status ?? null,
  message: err?.message ?? String(err),
  error: err?.error ?? null,
});

try {
  const models = await client.models.list();
  out.models = models.data.map((m) => ({ id: m.id, object: m.object, owned_by: m.owned_by }));
} catch (err) {
  out.models = failure(err);
}

try {
  const { data, response } = await client.chat.completions
    .create({ model: 'auto', messages: ask('hello') })
    .withResponse();
  out.plain = {
    type: typeof data,
    content: data.choices?.[0]?.message?.content ?? null,
    usage: data.usage ?? null,
    routed: response.headers.get('x-ludra-routed-model'),
  };
} catch (err) {
  out.plain = failure(err);
}

try {
  const chunks = [];
  const stream = await client.chat.completions.create({
    model: 'ludra-fast',
    messages: ask('stream please'),
    stream: true,
  });
  for await (const chunk of stream) chunks.push(chunk.choices?.[0]?.delta?.content ?? null);
  out.streamed = { chunks };
} catch (err) {
  out.streamed = failure(err);
}

try {
  const runner = client.chat.completions.stream({ model: 'qwen', messages: ask('stream please') });
  const deltas = [];
  runner.on('content', (delta) => deltas.push(delta));
  const final = await runner.finalChatCompletion();
  out.helper = {
    deltas,
    content: final.choices[0].message.content,
    finish: final.choices[0].finish_reason,
    usage: final.usage ?? null,
  };
} catch (err) {
  out.helper = failure(err);
}

try {
  await client.chat.completions.create({ model: 'auto', messages: ask('fail') });
  out.plainError = { unexpected: 'no error' };
} catch (err) {
  out.plainError = failure(err);
}

try {
  const stream = await client.chat.completions.create({
    model: 'auto',
    messages: ask('fail'),
    stream: true,
  });
  for await (const _ of stream) {
    // an error must come before any chunk
  }
  out.streamError = { unexpected: 'no error' };
} catch (err) {
  out.streamError = failure(err);
}

process.stdout.write(JSON.stringify(out) + '\n');
