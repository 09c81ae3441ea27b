// The plain relay the bridge is measured against: WebSocket messages become
// lines on a child's standard input and the child's output lines become
// messages, with no policy and no redaction. Usage: node relay.mjs URL CHILD
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import WebSocket from 'ws';

const [url, child] = process.argv.slice(2);
const proc = spawn(child, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const ws = new WebSocket(url);
ws.on('message', (data) => proc.stdin.write(data.toString() + '\n'));
createInterface({ input: proc.stdout }).on('line', (line) => {
  if (ws.readyState === WebSocket.OPEN) ws.send(line);
});
ws.on('close', () => { proc.kill('SIGKILL'); process.exit(0); });
