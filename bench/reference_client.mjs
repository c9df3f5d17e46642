// A minimal client on Node's own https/http2 stack doing tarnwell's work
// (without signing or a result file), so that the benchmark can set
// tarnwell's numbers beside another stack's on the same machine and fake.
//
//   node reference_client.mjs --url https://127.0.0.1:PORT/ --ca CA.pem --csv FILE
//                             --proto h1|h2
//
// Streams the CSV (first non-empty line a header; rows whose first field is
// 14 bytes become updates), PUTs batches of 25 to v3/passesBatch, ten batches
// in flight per round of 250, waiting for all ten before the next round.
// Prints one JSON line: {"passes":..,"succeeded":..,"cpuUserUs":..,
// "cpuSysUs":..,"maxRssKb":..} where the CPU time covers the work only.
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import readline from 'node:readline';

const kBatchSize = 25;
const kBatchesPerRound = 10;
const kIdBytes = 14;
const kAuthorization = 'VRAuth ' + 'x'.repeat(36) + '.' + 'y'.repeat(280) + '.' + 'z'.repeat(43);

function parseArgs(argv) {
  const opts = {};
  for (let i = 2; i < argv.length; i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const name of ['url', 'ca', 'csv', 'proto']) {
    if (!opts[name]) throw new Error(`--${name} is required`);
  }
  return opts;
}

const opts = parseArgs(process.argv);
const ca = fs.readFileSync(opts.ca);
const batchUrl = new URL('v3/passesBatch', opts.url);

// put(body) -> Promise of the reply's text, for a 200 answer.
function makeSender() {
  if (opts.proto === 'h2') {
    const session = http2.connect(opts.url, {ca});
    session.on('error', (e) => {
      throw e;
    });
    return {
      put(body) {
        return new Promise((resolve, reject) => {
          const req = session.request({
            ':method': 'PUT',
            ':path': batchUrl.pathname,
            'content-type': 'application/json',
            'content-length': Buffer.byteLength(body),
            authorization: kAuthorization,
          });
          let status = 0;
          const chunks = [];
          req.on('response', (headers) => (status = headers[':status']));
          req.on('data', (c) => chunks.push(c));
          req.on('end', () => (status === 200
            ? resolve(Buffer.concat(chunks).toString('utf8'))
            : reject(new Error(`status ${status}`))));
          req.on('error', reject);
          req.end(body);
        });
      },
      close() {
        session.close();
      },
    };
  }
  const agent = new https.Agent({keepAlive: true, maxSockets: kBatchesPerRound, ca});
  return {
    put(body) {
      return new Promise((resolve, reject) => {
        const req = https.request(batchUrl, {
          method: 'PUT',
          agent,
          headers: {
            'content-type': 'application/json',
            'content-length': Buffer.byteLength(body),
            authorization: kAuthorization,
          },
        }, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => (res.statusCode === 200
            ? resolve(Buffer.concat(chunks).toString('utf8'))
            : reject(new Error(`status ${res.statusCode}`))));
        });
        req.on('error', reject);
        req.end(body);
      });
    },
    close() {
      agent.destroy();
    },
  };
}

async function main() {
  const cpuStart = process.cpuUsage();
  const sender = makeSender();
  let passes = 0;
  let succeeded = 0;
  let round = [];  // batches of the current round
  let batch = [];

  async function sendRound() {
    const replies = await Promise.all(round.map((b) => sender.put(JSON.stringify(b))));
    for (const r of replies) succeeded += JSON.parse(r).length;
    round = [];
  }

  const lines = readline.createInterface({input: fs.createReadStream(opts.csv), crlfDelay: Infinity});
  let sawHeader = false;
  for await (const line of lines) {
    if (!sawHeader) {
      if (line !== '') sawHeader = true;
      continue;
    }
    const comma = line.indexOf(',');
    const id = comma < 0 ? line : line.slice(0, comma);
    if (Buffer.byteLength(id) !== kIdBytes) continue;
    passes++;
    batch.push({id, dynamicImages: {}, isInvalid: true});
    if (batch.length === kBatchSize) {
      round.push(batch);
      batch = [];
      if (round.length === kBatchesPerRound) await sendRound();
    }
  }
  if (batch.length > 0) round.push(batch);
  if (round.length > 0) await sendRound();
  sender.close();

  const cpu = process.cpuUsage(cpuStart);
  process.stdout.write(JSON.stringify({
    passes,
    succeeded,
    cpuUserUs: cpu.user,
    cpuSysUs: cpu.system,
    maxRssKb: process.resourceUsage().maxRSS,
  }) + '\n');
}

main().catch((e) => {
  console.error(`reference client: ${e.stack || e}`);
  process.exit(1);
});
