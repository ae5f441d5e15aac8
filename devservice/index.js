#!/usr/bin/env node
'use strict';
// devservice: a stand-in for the Orvel service on loopback.

const { start, DEFAULT_APIKEY, DEFAULT_PORT, DEFAULT_HOST, DEFAULT_MAX_BODY } = require('./lib/server');

const HELP = `usage: node devservice [options]

A stand-in for the Orvel service, for tests and the demo. State is kept in memory.

  --host ADDR          address to listen on (default ${DEFAULT_HOST})
  --port N             port to listen on; 0 picks a free one (default ${DEFAULT_PORT})
  --apikey KEY         the publishable key that requests must carry
                       (default ${DEFAULT_APIKEY})
  --code-lifetime S    seconds a user code stays valid (default 600)
  --max-body N         largest RPC request body in bytes (default ${DEFAULT_MAX_BODY})
  --quiet              no log lines
  --exit-on-stdin-close  stop when standard input ends (a test that starts devservice
                       holds the other end, so a crashed test leaves nothing behind)
  -h, --help           this text

The first line on standard output is "listening on http://HOST:PORT"; log lines, one per
request, go to standard error.

  POST /rest/v1/rpc/<function>        the seven machine_* functions (apikey checked)
  GET  /realtime/v1/websocket?apikey=KEY&vsn=1.0.0|2.0.0   the realtime relay
  GET  /pc?code=ABCD-EFGH&for=mac     the link page
  GET  /  and  /machines/<id>         the owner's pages: machines, live plots, remote control
                                      (loopback callers only)
  GET  /_dev/                         the test-control API: loopback callers under a loopback
                                      host name; POSTs are JSON with no Origin but this host's
  GET  /_dev/faults                   switchable faults of the RPC functions (same API)
`;

function parse(argv) {
  const o = { host: DEFAULT_HOST, port: DEFAULT_PORT, apikey: DEFAULT_APIKEY, codeLifetime: 600, maxBody: DEFAULT_MAX_BODY, quiet: false, exitWithStdin: false };
  for (let i = 0; i < argv.length; i++) {
    let a = argv[i];
    let v;
    const eq = a.indexOf('=');
    if (a.startsWith('--') && eq > 0) {
      v = a.slice(eq + 1);
      a = a.slice(0, eq);
    }
    const value = () => {
      if (v !== undefined) return v;
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const int = (name, min, max) => {
      const s = value();
      if (!/^[0-9]+$/.test(s) || Number(s) < min || Number(s) > max) throw new Error(`${name} must be a whole number from ${min} to ${max}`);
      return Number(s);
    };
    switch (a) {
      case '-h':
      case '--help':
        o.help = true;
        break;
      case '--host':
        o.host = value();
        break;
      case '--port':
        o.port = int('--port', 0, 65535);
        break;
      case '--apikey':
        o.apikey = value();
        if (o.apikey === '') throw new Error('--apikey must not be empty');
        break;
      case '--code-lifetime':
        o.codeLifetime = int('--code-lifetime', 1, 86400);
        break;
      case '--max-body':
        o.maxBody = int('--max-body', 1, 1 << 30);
        break;
      case '--quiet':
        o.quiet = true;
        break;
      case '--exit-on-stdin-close':
        o.exitWithStdin = true;
        break;
      default:
        throw new Error(`unknown option ${a}`);
    }
  }
  return o;
}

async function main() {
  let o;
  try {
    o = parse(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`devservice: ${e.message}\n${HELP}`);
    process.exit(2);
  }
  if (o.help) {
    process.stdout.write(HELP);
    return;
  }
  const log = o.quiet ? () => {} : (line) => process.stderr.write(`${new Date().toISOString()} ${line}\n`);
  let s;
  try {
    s = await start({ host: o.host, port: o.port, apikey: o.apikey, codeLifetime: o.codeLifetime, maxBody: o.maxBody, log });
  } catch (e) {
    process.stderr.write(`devservice: cannot listen on ${o.host}:${o.port}: ${e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`listening on ${s.url}\n`);
  const stop = () => {
    s.close().then(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (o.exitWithStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

main();
