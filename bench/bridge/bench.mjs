// The bridge benchmark: a loopback WebSocket endpoint sends requests through
// the subject (the bridge, then the plain relay of relay.mjs) to a child that
// answers each line with one fixed line, and measures messages per second,
// round trips and the subject's memory.
// With BARE_RELAY, also measures the floor: a blocking relay that does nothing
// but move bytes (bare_relay.cc).
// Usage: node bench.mjs TOVRIK_BIN FIXED_LINE_CHILD [BARE_RELAY]
// Env: SEQ (sequential round trips, default 20000), PIPE (pipelined messages,
// default 200000), LONG (pipelined messages of the memory run, default
// 1000000), WINDOW (messages in flight when pipelined, default 256).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const [bin, child, bare] = process.argv.slice(2);
const SEQ = +(process.env.SEQ || 20000);
const PIPE = +(process.env.PIPE || 200000);
const LONG = +(process.env.LONG || 1000000);
const WINDOW = +(process.env.WINDOW || 256);
const here = dirname(fileURLToPath(import.meta.url));

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => +status.match(new RegExp(`${key}:\\s+(\\d+)`))[1];
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 };
}

const request = (i) => `{"jsonrpc":"2.0","id":${i},"method":"ping"}`;

async function measure(name, command, args) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  await once(wss, 'listening');
  const url = `ws://127.0.0.1:${wss.address().port}/mcp/?token=bench-token`;
  const proc = spawn(command, args(url), { stdio: ['ignore', 'ignore', 'inherit'] });
  const [ws] = await once(wss, 'connection');
  let onMessage = null;
  ws.on('message', () => onMessage());

  // Sends `total` requests keeping `window` in flight; resolves when all
  // answers are in. `sample` runs every `every` answers.
  const pipelined = (total, window, every = 0, sample = () => {}) =>
    new Promise((resolve) => {
      let sent = 0;
      let got = 0;
      let last = got;
      const watchdog = setInterval(() => {
        if (got === last) {
          console.error(`${name}: stalled at ${got}/${total} answers, ${sent} sent`);
          process.exit(1);
        }
        last = got;
      }, 10000);
      onMessage = () => {
        got++;
        if (got === total) clearInterval(watchdog);
        if (every && got % every === 0) sample(got);
        if (got === total) return resolve();
        if (sent < total) ws.send(request(sent++));
      };
      while (sent < Math.min(window, total)) ws.send(request(sent++));
    });

  await pipelined(2000, 1);  // warm-up

  const rtts = [];
  for (let i = 0; i < SEQ; i++) {
    const t0 = process.hrtime.bigint();
    await pipelined(1, 1);
    rtts.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  rtts.sort((a, b) => a - b);

  let t0 = process.hrtime.bigint();
  await pipelined(PIPE, WINDOW);
  const rate = PIPE / (Number(process.hrtime.bigint() - t0) / 1e9);

  const samples = [];
  t0 = process.hrtime.bigint();
  await pipelined(LONG, WINDOW, LONG / 10, () => samples.push(memory(proc.pid).rss));
  const longRate = LONG / (Number(process.hrtime.bigint() - t0) / 1e9);
  const mem = memory(proc.pid);

  ws.terminate();
  proc.kill('SIGTERM');
  await once(proc, 'exit');
  wss.close();

  const pct = (p) => rtts[Math.floor((rtts.length - 1) * p)].toFixed(0);
  console.log(`${name}:`);
  console.log(`  sequential: median ${pct(0.5)} us, p99 ${pct(0.99)} us (${SEQ} round trips)`);
  console.log(`  pipelined:  ${rate.toFixed(0)} messages/s (${PIPE} messages, window ${WINDOW})`);
  console.log(`  long run:   ${longRate.toFixed(0)} messages/s over ${LONG} messages`);
  console.log(`  RSS every ${LONG / 10}: ${samples.map((s) => s.toFixed(1)).join(' ')} MiB`);
  console.log(`  peak RSS:   ${mem.peak.toFixed(1)} MiB`);
}

await measure('tovrik-mcp bridge', bin, (url) =>
  ['bridge', '--ws', url, '--mcp-command', child, '--mcp-args', '']);
await measure('plain ws relay (node)', process.execPath, (url) =>
  [join(here, 'relay.mjs'), url, child]);
if (bare) await measure('bare C++ relay (floor)', bare, (url) => [url, child]);
