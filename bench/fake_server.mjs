// Loopback fake of the pass service for the benchmark: HTTPS with ALPN,
// either HTTP/1.1 only ("h1": h2 is not offered) or HTTP/2 with HTTP/1.1 as
// the fallback ("h2"), answering like the service after a fixed latency.
// It does not check tokens.
//
//   node fake_server.mjs --key KEY.pem --cert CERT.pem [--port N] [--proto h1|h2]
//                        [--latency-ms N] [--mode ok|storm] [--h2-end together|apart]
//
// "storm" answers every batch request 503 and every single update 200.
// Over HTTP/2 a reply's body goes out in one DATA frame that also ends the
// stream ("together", the default), or, as Node's compatibility API sends
// it, followed by an empty DATA frame that ends the stream ("apart").
// Prints "listening <port>" once it serves; on SIGTERM or SIGINT prints one
// JSON line of counts ({"connections":..,"h2Connections":..,"requests":..,
// "batchRequests":..,"singleRequests":..,"otherRequests":..,"heldMs":..,
// "cpuUs":..}) and exits.
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';

function parseArgs(argv) {
  const opts = {port: 0, proto: 'h2', latencyMs: 0, mode: 'ok', key: '', cert: '', h2End: 'together'};
  for (let i = 2; i < argv.length; i += 2) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value after ${flag}`);
    switch (flag) {
      case '--port': opts.port = Number(value); break;
      case '--proto': opts.proto = value; break;
      case '--latency-ms': opts.latencyMs = Number(value); break;
      case '--mode': opts.mode = value; break;
      case '--key': opts.key = value; break;
      case '--cert': opts.cert = value; break;
      case '--h2-end': opts.h2End = value; break;
      default: throw new Error(`unknown flag ${flag}`);
    }
  }
  if (!['h1', 'h2'].includes(opts.proto)) throw new Error('--proto is h1 or h2');
  if (!['ok', 'storm'].includes(opts.mode)) throw new Error('--mode is ok or storm');
  if (!['together', 'apart'].includes(opts.h2End)) throw new Error('--h2-end is together or apart');
  if (!opts.key || !opts.cert) throw new Error('--key and --cert are required');
  return opts;
}

const opts = parseArgs(process.argv);
const counts = {
  connections: 0,
  h2Connections: 0,
  requests: 0,
  batchRequests: 0,
  singleRequests: 0,
  otherRequests: 0,
  heldMs: 0,  // sum over requests of the time from the head's arrival to the reply
};

const kBatchPath = '/v3/passesBatch';
const kSinglePrefix = '/v3/passes/';

function reply(res, status, body) {
  const bytes = Buffer.from(body);
  const headers = {'content-type': 'application/json', 'content-length': bytes.length};
  if (res.stream && opts.h2End === 'together') {
    // The stream's own API writes the body and the end of the stream at once.
    res.stream.respond({':status': status, ...headers});
    res.stream.end(bytes);
    return;
  }
  res.writeHead(status, headers);
  res.end(bytes);
}

// The answer to one whole request: [status, JSON text].
function answer(method, path, body) {
  if (method === 'PUT' && path === kBatchPath) {
    counts.batchRequests++;
    if (opts.mode === 'storm') return [503, '{"error":"Service Unavailable"}'];
    let updates;
    try {
      updates = JSON.parse(body);
    } catch {
      return [400, '{"error":"body is not JSON"}'];
    }
    if (!Array.isArray(updates)) return [400, '{"error":"body is not a JSON array of updates"}'];
    const ids = [];
    for (const u of updates) if (u && typeof u.id === 'string') ids.push(u.id);
    return [200, JSON.stringify(ids)];
  }
  if (method === 'PUT' && path.startsWith(kSinglePrefix) && path.length > kSinglePrefix.length) {
    counts.singleRequests++;
    let id;
    try {
      id = decodeURIComponent(path.slice(kSinglePrefix.length));
    } catch {
      return [400, '{"error":"malformed percent-encoding in the pass id"}'];
    }
    return [200, JSON.stringify({id})];
  }
  counts.otherRequests++;
  return [404, '{"error":"Not found"}'];
}

// Calls `fn` at `deadline` (a performance.now() value): a timer until about
// a millisecond before, then turns of the event loop, so that the latency
// is not rounded up to the timer's whole milliseconds.
function at(deadline, fn) {
  const left = deadline - performance.now();
  if (left <= 0) return fn();
  if (left > 1.5) return setTimeout(() => at(deadline, fn), left - 1.5);
  setImmediate(() => at(deadline, fn));
}

function onRequest(req, res) {
  counts.requests++;
  // The latency counts from the arrival of the request's head.
  const arrived = performance.now();
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const path = req.url.split('?')[0];
    const [status, body] = answer(req.method, path, Buffer.concat(chunks).toString('utf8'));
    at(arrived + opts.latencyMs, () => {
      counts.heldMs += performance.now() - arrived;
      reply(res, status, body);
    });
  });
}

const tls = {key: fs.readFileSync(opts.key), cert: fs.readFileSync(opts.cert)};
const server = opts.proto === 'h2'
  ? http2.createSecureServer({...tls, allowHTTP1: true}, onRequest)
  : https.createServer({...tls, ALPNProtocols: ['http/1.1']}, onRequest);
server.on('secureConnection', (socket) => {
  counts.connections++;
  if (socket.alpnProtocol === 'h2') counts.h2Connections++;
});
if (opts.proto === 'h1') {
  // Connections stay open for the whole run unless the client closes them.
  server.keepAliveTimeout = 0;
}

function stop() {
  const cpu = process.cpuUsage();
  counts.cpuUs = cpu.user + cpu.system;
  process.stdout.write(JSON.stringify(counts) + '\n', () => process.exit(0));
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

server.listen(opts.port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
