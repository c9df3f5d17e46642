// The benchmark harness: makes the input files, then runs tarnwell as an
// operator would (three answers on standard input) against velrin_fake_server
// in each scenario, beside reference clients on Node's own stack and on Go's
// net/http, checks every run, and prints one Markdown table. bench/run.sh
// builds what it needs and calls it.
//
//   node bench.mjs --program PATH --fake PATH --tls-dir DIR --port N --bundle FILE
//                  --data DIR [--go-reference PATH]
//
// --program is tarnwell built for the benchmark (aimed at 127.0.0.1:PORT,
// trusting FILE, the system's bundle with the fake's CA appended); the fake
// serves the identity kept in --tls-dir on that port.
//
// Environment: BENCH_QUICK=1 for small sizes (a smoke check); BENCH_ONLY=REGEX
// to run only the scenarios whose names match;
// BENCH_REPEAT=N to run each scenario N times and report the run with the
// median wall time; BENCH_PROFILE=1 to also record tarnwell at 0 ms over
// HTTP/1.1 and HTTP/2 with `perf record` and print the top symbols
// (BENCH_PROFILE=only for just that).
//
// "turnaround µs" is the median / 90th percentile of the server-side idle
// gap between the last answer of a round and the first request of the next
// one, i.e. the client's own time on the critical path per round (plus
// loopback): the fake, told that rounds are of ten requests, measures it
// from the start of the write of a round's last answer (after any latency it
// adds) to the read of the first bytes of the next round's first request.
// Not for the 5xx storm, whose rounds are not of ten requests. Notes follow
// the table when a run's gaps between rounds are not one fewer than its
// rounds, and when the fake was also idle within rounds (at 0 ms, a client
// that sends a round's requests apart may get an answer before its next
// request is sent), and, marked STALLED, when in any of its runs the fake sat
// idle for 100 ms or more at once: a client that stopped driving requests it
// had the answers to.
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

const kBatchSize = 25;
const kBatchesPerRound = 10;
const kPassesPerRound = kBatchSize * kBatchesPerRound;
const kResends = 6;          // resends of a request answered 429 or 5xx
const kResendPauseMs = 250;  // pause before each resend
const kSlowLatencyMs = 20;
const kStallUs = 100_000;  // an idle gap of the fake this long is a client that stalled
const kApiKey = 'bench-key';
const kApiSecret = 'bench-secret';

const quick = process.env.BENCH_QUICK === '1';
const repeat = Math.max(1, Number(process.env.BENCH_REPEAT || 1));
const profile = ['1', 'only'].includes(process.env.BENCH_PROFILE);
const profileOnly = process.env.BENCH_PROFILE === 'only';

// Accepted counts are kept off multiples of 250 so that every run ends with
// a last payload that carries batches.
const sizes = quick
  ? {accepted: 5_010, mixedRows: 200_000, mixedAccepted: 5_010, storm: 510}
  : {accepted: 100_010, mixedRows: 10_000_000, mixedAccepted: 100_010, storm: 2_510};

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const opts = {};
  for (let i = 2; i < argv.length; i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const name of ['program', 'fake', 'tls-dir', 'port', 'bundle', 'data']) {
    if (!opts[name]) throw new Error(`--${name} is required`);
  }
  for (const name of ['program', 'fake', 'tls-dir', 'bundle', 'data', 'go-reference']) {
    if (opts[name]) opts[name] = path.resolve(opts[name]);
  }
  opts.port = Number(opts.port);
  return opts;
}

function say(text) {
  process.stderr.write(`bench: ${text}\n`);
}

function fail(text) {
  throw new Error(text);
}

// ---------------------------------------------------------------- input files

const acceptedId = (n) => 'P' + String(n).padStart(13, '0');  // 14 bytes
const shortId = (n) => 'S' + String(n).padStart(12, '0');     // 13 bytes
const longId = (n) => 'L' + String(n).padStart(14, '0');      // 15 bytes

// Writes `rows` rows, row(i) giving each line, under a header; the file
// appears under its name only when complete, and is reused when present.
function writeCsv(file, rows, row) {
  if (fs.existsSync(file)) return file;
  say(`writing ${path.basename(file)} (${rows.toLocaleString('en')} rows)`);
  const partial = `${file}.partial`;
  const fd = fs.openSync(partial, 'w');
  fs.writeSync(fd, 'Pass ID,Holder\n');
  const kRowsPerWrite = 65_536;
  for (let start = 0; start < rows; start += kRowsPerWrite) {
    const end = Math.min(rows, start + kRowsPerWrite);
    let chunk = '';
    for (let i = start; i < end; i++) chunk += row(i);
    fs.writeSync(fd, chunk);
  }
  fs.closeSync(fd);
  fs.renameSync(partial, file);
  return file;
}

function makeInputs(dir) {
  const accepted = writeCsv(path.join(dir, `accepted-${sizes.accepted}.csv`), sizes.accepted,
      (i) => `${acceptedId(i)},holder ${i}\n`);
  // Accepted rows spread evenly among rows whose first field is 13 or 15 bytes.
  const {mixedRows, mixedAccepted} = sizes;
  const mixed = writeCsv(path.join(dir, `mixed-${mixedRows}-${mixedAccepted}.csv`), mixedRows,
      (i) => {
        const taken = Math.floor((i + 1) * mixedAccepted / mixedRows) >
            Math.floor(i * mixedAccepted / mixedRows);
        if (taken) return `${acceptedId(i)},holder\n`;
        return `${i % 2 === 0 ? shortId(i) : longId(i)},holder\n`;
      });
  const storm = writeCsv(path.join(dir, `storm-${sizes.storm}.csv`), sizes.storm,
      (i) => `${acceptedId(i)},holder ${i}\n`);
  return {accepted, mixed, storm};
}

// ---------------------------------------------------------------- processes

// Starts velrin_fake_server on the benchmark's port; resolves to {stop()}
// where stop() resolves to its counters. The reference client does not sign,
// so its fake checks no tokens.
function startFake(opts, {proto, h2End = 'last-data', latencyMs, mode, reference = false}) {
  const child = startChild(opts.fake, ['--port', String(opts.port), '--tls-dir', opts['tls-dir'],
    '--key', kApiKey, '--secret', kApiSecret, '--protocols', proto, '--stream-end', h2End,
    '--latency-ms', String(latencyMs), '--mode', mode, '--check-tokens', reference ? 'no' : 'yes',
    '--round-size', String(kBatchesPerRound)],
  {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = [];
  const closed = new Promise((resolve) => child.on('close', resolve));
  const listening = new Promise((resolve, reject) => {
    readline.createInterface({input: child.stdout}).on('line', (line) => {
      lines.push(line);
      if (lines.length === 1) resolve(line);
    });
    closed.then((code) => reject(new Error(`fake server exited with ${code}`)));
  });
  return listening.then((first) => {
    if (!first.startsWith(`listening https://127.0.0.1:${opts.port}/ `)) {
      fail(`fake server said: ${first}`);
    }
    return {
      async stop() {
        child.stdin.end('stop\n');
        await closed;
        return JSON.parse(lines[lines.length - 1]);
      },
    };
  });
}

// Children still running, each the leader of its own process group, so that
// a time-out or Ctrl-C ends it with everything it started.
const live = new Set();
const kRunTimeoutMs = 10 * 60 * 1000;

function startChild(command, args, options) {
  const child = spawn(command, args, {...options, detached: true});
  live.add(child);
  child.on('exit', () => live.delete(child));
  return child;
}

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const child of live) killGroup(child, 'SIGTERM');
    process.exit(130);
  });
}

// Resolves to the exit status (128 after a signal); rejects after the time-out.
function waitExit(child) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      killGroup(child, 'SIGKILL');
      reject(new Error(`${child.spawnfile} ran longer than ${kRunTimeoutMs / 1000} s`));
    }, kRunTimeoutMs);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(signal ? 128 : code);
    });
  });
}

function answers(csv) {
  return `${kApiKey}\n${kApiSecret}\n${csv}\n`;
}

function programEnv() {
  return {...process.env, TZ: 'UTC'};
}

// Runs tarnwell in `workDir`; bash's `time` gives CPU and wall time to the
// millisecond, GNU time the peak resident set (both from the child's rusage).
async function runTarnwell(opts, csv, workDir) {
  fs.rmSync(workDir, {recursive: true, force: true});
  fs.mkdirSync(workDir, {recursive: true});
  const timesFile = path.join(workDir, 'times');
  const rssFile = path.join(workDir, 'rss');
  const logFile = path.join(workDir, 'stderr.log');
  const script = 'TIMEFORMAT="%3R %3U %3S"; { time /usr/bin/time -f %M -o "$1" "$2" >/dev/null 2>"$3"; } 2>"$4"';
  const child = startChild('bash', ['-c', script, 'measure', rssFile, opts.program, logFile, timesFile],
      {cwd: workDir, env: programEnv(), stdio: ['pipe', 'inherit', 'inherit']});
  child.stdin.end(answers(csv));
  const status = await waitExit(child);
  if (status !== 0) {
    fail(`tarnwell exited with ${status} in ${workDir}; last log lines:\n` +
        fs.readFileSync(logFile, 'utf8').split('\n').slice(-6).join('\n'));
  }
  const [wallS, userS, sysS] = fs.readFileSync(timesFile, 'utf8').trim().split(/\s+/).map(Number);
  const rssLines = fs.readFileSync(rssFile, 'utf8').trim().split('\n');
  const maxRssKb = Number(rssLines[rssLines.length - 1]);
  return {wallS, cpuS: userS + sysS, maxRssKb, logFile};
}

// result.csv must hold the header and one "Yes" row per accepted pass.
function checkResult(workDir, accepted) {
  const lines = fs.readFileSync(path.join(workDir, 'result.csv'), 'utf8').split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  if (lines[0] !== 'Pass ID,Successful Invalidate,Invalidate Date,Error') {
    fail(`${workDir}/result.csv: unexpected header ${JSON.stringify(lines[0])}`);
  }
  if (lines.length !== accepted + 1) {
    fail(`${workDir}/result.csv has ${lines.length - 1} rows, want ${accepted}`);
  }
  const notYes = lines.slice(1).filter((l) => l.split(',')[1] !== 'Yes');
  if (notYes.length) fail(`${workDir}/result.csv: ${notYes.length} rows not Yes, e.g. ${notYes[0]}`);
}

// reference is 'node' (reference_client.mjs) or 'go' (the program built from
// reference_client.go); both take the same arguments and print the same line.
async function runReference(opts, csv, proto, reference) {
  const args = ['--url', `https://127.0.0.1:${opts.port}/`,
    '--ca', path.join(opts['tls-dir'], 'ca.pem'), '--csv', csv, '--proto', proto];
  const [program, argv] = reference === 'go'
    ? [opts['go-reference'], args]
    : [process.execPath, [path.join(here, 'reference_client.mjs'), ...args]];
  const child = startChild(program, argv, {stdio: ['ignore', 'pipe', 'inherit']});
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  const started = performance.now();
  const status = await waitExit(child);
  const wallS = (performance.now() - started) / 1000;
  if (status !== 0) fail(`reference client exited with ${status}`);
  const r = JSON.parse(out);
  if (r.succeeded !== r.passes) fail(`reference client: ${r.succeeded} of ${r.passes} succeeded`);
  return {wallS, cpuS: (r.cpuUserUs + r.cpuSysUs) / 1e6, maxRssKb: r.maxRssKb, passes: r.passes};
}

// ---------------------------------------------------------------- scenarios

function expectedRequests(accepted, mode) {
  const batches = Math.ceil(accepted / kBatchSize);
  return mode === 'storm'
    ? {batchRequests: batches * (1 + kResends), singleRequests: accepted}
    : {batchRequests: batches, singleRequests: 0};
}

// The wall time a client that adds nothing would need: one round trip per
// round, and in the storm also the resend pauses and the single updates.
function idealSeconds(accepted, latencyMs, mode) {
  const rounds = Math.ceil(accepted / kPassesPerRound);
  const perRoundMs = mode === 'storm'
    ? (1 + kResends) * latencyMs + kResends * kResendPauseMs + kBatchSize * latencyMs
    : latencyMs;
  return rounds * perRoundMs / 1000;
}

function checkCounts(name, counts, accepted, mode, proto, mayFallBack) {
  const want = expectedRequests(accepted, mode);
  if (mayFallBack) {
    if (counts.batchRequests < want.batchRequests - counts.singleRequests / kBatchSize) {
      fail(`${name}: fake served ${JSON.stringify(counts)}: batches missing`);
    }
  } else if (counts.batchRequests !== want.batchRequests || counts.singleRequests !== want.singleRequests ||
      counts.otherRequests !== 0) {
    fail(`${name}: fake served ${JSON.stringify(counts)}, want ${JSON.stringify(want)}`);
  }
  if (proto === 'h1' && counts.h2Connections !== 0) fail(`${name}: h2 negotiated on an h1 fake`);
  if (proto === 'h2' && counts.h2Connections === 0) fail(`${name}: h2 never negotiated`);
}

async function scenario(opts, s) {
  say(`${s.name} ...`);
  const fake = await startFake(opts, s);
  let m;
  let counts;
  try {
    if (s.reference) {
      m = await runReference(opts, s.csv, s.proto, s.reference);
      if (m.passes !== s.accepted) fail(`${s.name}: ${m.passes} passes read, want ${s.accepted}`);
    } else {
      const workDir = path.join(opts.data, 'runs', s.slug);
      m = await runTarnwell(opts, s.csv, workDir);
      checkResult(workDir, s.accepted);
    }
  } finally {
    counts = await fake.stop();
  }
  checkCounts(s.name, counts, s.accepted, s.mode, s.proto, s.mayFallBack);
  const ideal = idealSeconds(s.accepted, s.latencyMs, s.mode);
  return {
    ...s,
    wallS: m.wallS,
    ideal,
    cpuUsPerPass: m.cpuS * 1e6 / s.accepted,
    maxRssKb: m.maxRssKb,
    connections: counts.connections,
    h2Connections: counts.h2Connections,
    requests: counts.requests,
    singleRequests: counts.singleRequests,
    resets: counts.resetsReceived,
    goaways: counts.goawaysSent,
    fakeCpuUsPerPass: counts.cpuUs / s.accepted,
    idleGaps: counts.idleGaps,
    idleGapMaxUs: counts.idleGapMaxUs,
    roundGaps: counts.roundGaps,
    turnaroundMedianUs: counts.roundGapMedianUs,
    turnaroundP90Us: counts.roundGapP90Us,
  };
}

async function perfProfile(opts, csv, proto) {
  const fake = await startFake(opts, {proto, latencyMs: 0, mode: 'ok'});
  const workDir = path.join(opts.data, 'runs', `perf-${proto}`);
  fs.rmSync(workDir, {recursive: true, force: true});
  fs.mkdirSync(workDir, {recursive: true});
  const dataFile = path.join(opts.data, `perf-${proto}.data`);
  try {
    const child = startChild('perf', ['record', '-q', '-F', '2999', '--call-graph', 'dwarf,16384',
      '-o', dataFile, '--', opts.program], {cwd: workDir, env: programEnv(),
      stdio: ['pipe', 'ignore', fs.openSync(path.join(workDir, 'stderr.log'), 'w')]});
    child.stdin.end(answers(csv));
    const status = await waitExit(child);
    if (status !== 0) fail(`perf record of tarnwell (${proto}) exited with ${status}`);
  } finally {
    await fake.stop();
  }
  const report = (...args) => execFileSync('perf', ['report', '-i', dataFile, '--stdio', '-g', 'none',
    ...args], {encoding: 'utf8', maxBuffer: 256 << 20, stdio: ['ignore', 'pipe', 'ignore']});
  // Frames every sample passes through say nothing: leave them out.
  const generic = /\] (0x[0-9a-f]+|start_thread|clone3?|_start|__libc_start_\S+|main|tarnwell::Run)\s*$/;
  const top = (text, n) => text.split('\n').map((l) => l.replace(/(\s+-)*\s*$/, ''))
      .filter((l) => /^\s+\d/.test(l) && !generic.test(l)).slice(0, n).join('\n');
  process.stdout.write(`\n### perf: tarnwell, 0 ms, ${proto} (${dataFile})\n\n` +
      'self time by shared object:\n' + top(report('--no-children', '--sort', 'dso'), 10) +
      '\n\nself time by symbol:\n' + top(report('--no-children', '--sort', 'dso,symbol'), 25) +
      '\n\ntotal (with callees) by symbol:\n' + top(report('--children', '--sort', 'symbol'), 30) +
      '\n');
}

// ---------------------------------------------------------------- table

const fmt = (x, digits) => x.toLocaleString('en', {minimumFractionDigits: digits,
  maximumFractionDigits: digits});

function printTable(rows) {
  const header = ['scenario', 'accepted', 'wall s', 'passes/s', 'ideal s', 'wall/ideal',
    'CPU µs/pass', 'peak RSS MiB', 'TLS conns', 'requests', 'client RST_STREAMs', 'GOAWAYs',
    'fake CPU µs/pass', 'turnaround µs'];
  const body = rows.map((r) => [
    r.name,
    fmt(r.accepted, 0),
    fmt(r.wallS, 2),
    fmt(r.accepted / r.wallS, 0),
    r.ideal > 0 ? fmt(r.ideal, 2) : '-',
    r.ideal > 0 ? fmt(r.wallS / r.ideal, 3) : '-',
    fmt(r.cpuUsPerPass, 2),
    fmt(r.maxRssKb / 1024, 1),
    `${r.connections} (${r.h2Connections ? 'h2' : 'h1'})`,
    fmt(r.requests, 0),
    fmt(r.resets, 0),
    fmt(r.goaways, 0),
    fmt(r.fakeCpuUsPerPass, 2),
    r.mode === 'ok' && r.roundGaps > 0
      ? `${fmt(r.turnaroundMedianUs, 0)} / ${fmt(r.turnaroundP90Us, 0)}` : '-',
  ]);
  const line = (cells) => `| ${cells.join(' | ')} |`;
  process.stdout.write([line(header), line(header.map(() => '---')), ...body.map(line)].join('\n') +
      '\n');
}

async function main() {
  const opts = parseArgs(process.argv);
  fs.mkdirSync(opts.data, {recursive: true});
  const inputs = makeInputs(opts.data);
  const bundleCerts = (fs.readFileSync(opts.bundle, 'utf8').match(/-----BEGIN CERTIFICATE-----/g) ||
      []).length;
  const a = sizes.accepted;
  const k = quick ? `${a / 1000}k` : '100k';
  const base = {accepted: a, csv: inputs.accepted, mode: 'ok'};
  // Each protocol, and over HTTP/2 each way of ending a stream, at each
  // latency, tarnwell beside the reference clients.
  const kinds = [
    {label: 'h1', slug: 'h1', proto: 'h1'},
    {label: 'h2', slug: 'h2', proto: 'h2', h2End: 'last-data'},
    {label: 'h2, END_STREAM in a trailing frame', slug: 'h2-trailing', proto: 'h2',
      h2End: 'trailing', mayFallBack: true},
  ];
  const plan = [];
  for (const latencyMs of [0, kSlowLatencyMs]) {
    for (const kind of kinds) {
      const common = {...base, proto: kind.proto, h2End: kind.h2End, latencyMs};
      plan.push({...common, name: `${k} @${latencyMs} ms ${kind.label}`,
        slug: `${kind.slug}-${latencyMs}ms`, mayFallBack: kind.mayFallBack});
      plan.push({...common, name: `reference (node) ${k} @${latencyMs} ms ${kind.label}`,
        reference: 'node'});
      if (opts['go-reference']) {
        plan.push({...common, name: `reference (go) ${k} @${latencyMs} ms ${kind.label}`,
          reference: 'go'});
      }
    }
  }
  plan.push(
      {name: `${sizes.mixedRows / 1e6}M rows (${k} accepted) @0 ms h2`, slug: 'mixed-h2-0ms',
        accepted: sizes.mixedAccepted, csv: inputs.mixed, mode: 'ok', proto: 'h2', latencyMs: 0},
      {name: `5xx storm ${sizes.storm} @0 ms h1`, slug: 'storm-h1-0ms', accepted: sizes.storm,
        csv: inputs.storm, mode: 'storm', proto: 'h1', latencyMs: 0},
      {name: `5xx storm ${sizes.storm} @0 ms h2`, slug: 'storm-h2-0ms', accepted: sizes.storm,
        csv: inputs.storm, mode: 'storm', proto: 'h2', latencyMs: 0});
  if (profileOnly) {
    await perfProfile(opts, inputs.accepted, 'h2');
    await perfProfile(opts, inputs.accepted, 'h1');
    return;
  }
  const loadBefore = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const rows = [];
  // BENCH_ONLY=regex runs only the scenarios whose names match.
  const only = process.env.BENCH_ONLY ? new RegExp(process.env.BENCH_ONLY) : null;
  for (const s of plan.filter((p) => !only || only.test(p.name))) {
    const runs = [];
    for (let i = 0; i < repeat; i++) runs.push(await scenario(opts, s));
    runs.sort((x, y) => x.wallS - y.wallS);
    // A client that stalls shows as a long idle gap of the fake; the row
    // reported keeps the longest of all its runs.
    const longestIdleUs = Math.max(...runs.map((r) => r.idleGapMaxUs ?? 0));
    rows.push({...runs[Math.floor((runs.length - 1) / 2)], longestIdleUs});
  }
  const loadAfter = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

  process.stdout.write(`\nBENCH_QUICK=${quick ? 1 : 0} BENCH_REPEAT=${repeat}; ` +
      `${new Date().toISOString()}; load average ${loadBefore} before, ${loadAfter} after; ` +
      `fake: velrin_fake_server (Release); tarnwell: Release, trusting ${bundleCerts} ` +
      `certificates (the system's bundle and the fake's CA); ` +
      `ideal = rounds of 250 × latency (storm: + 6 × 250 ms resend pauses and 32 round trips ` +
      `per round); CPU = user+sys of the whole process over accepted passes ` +
      `(reference: of its work only); client RST_STREAMs and GOAWAYs as the fake counted them; ` +
      `fake CPU = the fake's user+sys over accepted passes; turnaround = median / p90 of the ` +
      `fake's idle time between the last answer of a round and the first request of the next\n\n`);
  printTable(rows);
  for (const r of rows.filter((row) => row.mode === 'ok')) {
    const rounds = Math.ceil(r.accepted / kPassesPerRound);
    const gaps = (n) => `${n} gap${n === 1 ? '' : 's'}`;
    const notes = [];
    if (r.roundGaps !== rounds - 1) notes.push(`${gaps(r.roundGaps)} between its ${rounds} rounds`);
    if (r.idleGaps > r.roundGaps) notes.push(`idle ${gaps(r.idleGaps - r.roundGaps)} within rounds`);
    // Far beyond the latency and a round's own work: the client stalled.
    if (r.longestIdleUs >= kStallUs) {
      notes.push(`STALLED: the fake sat idle for ${fmt(r.longestIdleUs / 1000, 1)} ms at once`);
    }
    if (notes.length) process.stdout.write(`${r.name}: ${notes.join(', ')}\n`);
  }
  const rss = (slug) => rows.find((r) => r.slug === slug)?.maxRssKb;
  if (rss('mixed-h2-0ms') && rss('h2-0ms')) {
    const growth = rss('mixed-h2-0ms') / rss('h2-0ms') - 1;
    process.stdout.write(`\npeak RSS of the ${sizes.mixedRows / 1e6}M-row run vs the ${k} run ` +
        `(both h2): ${growth >= 0 ? '+' : ''}${fmt(growth * 100, 1)} %\n`);
  }
  const trailing = rows.filter((r) => r.slug?.startsWith('h2-trailing'));
  for (const r of trailing) {
    process.stdout.write(`${r.name}: each answer's END_STREAM in an empty DATA frame 2 ms after ` +
        `the body; ${r.connections} connections, ${r.resets} RST_STREAMs from tarnwell, ` +
        `${r.singleRequests} single updates after failed batch requests\n`);
  }

  if (profile) {
    await perfProfile(opts, inputs.accepted, 'h2');
    await perfProfile(opts, inputs.accepted, 'h1');
  }
}

main().catch((e) => {
  process.stderr.write(`bench: FAILED: ${e.message}\n`);
  for (const child of live) killGroup(child, 'SIGTERM');
  process.exit(1);
});
