'use strict';
// Pieces shared by the remote-control e2e files: a linked home with fast scripted intervals,
// command outcomes read back from the service, and a private X display with a key and button
// recorder on it.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// The path of a program on PATH, or null.
function which(tool) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir || '.', tool);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      if (fs.statSync(p).isFile()) return p;
    } catch (_) {
      // not here
    }
  }
  return null;
}

// An environment for the program without any X display of the caller's.
function withoutDisplay(env) {
  const e = { ...env };
  delete e.DISPLAY;
  delete e.XAUTHORITY;
  delete e.WAYLAND_DISPLAY;
  return e;
}

// Runs a one-shot terminal command of the program and resolves with its end.
async function runOnce(home, args, env = home.env) {
  const end = await h.run(home, args, { env }).done;
  return end;
}

// The service answers commands and reports every second.
async function fastIntervals() {
  await h.dev('POST', '/_dev/script', { function: 'machine_commands_take', interval: 1, repeat: true });
  await h.dev('POST', '/_dev/script', { function: 'machine_report', interval: 1, repeat: true });
}

// A linked home; resolves with it and its device code.
async function linkedHome(name) {
  const home = h.makeHome(name);
  await h.link(home);
  const token = JSON.parse(home.stateFile()).device_code;
  return { home, token };
}

// The RPC requests of one function from one machine, oldest first.
async function requests(fn, token) {
  const list = (await h.dev('GET', `/_dev/requests?function=${fn}`)).requests;
  return list.filter((r) => {
    try {
      return JSON.parse(r.body).p_token === token;
    } catch (_) {
      return false;
    }
  });
}

// Queues a command; resolves with its id.
async function queue(token, kind, args) {
  const body = { device_code: token, kind };
  if (args !== undefined) body.args = args;
  return (await h.dev('POST', '/_dev/commands', body)).command.id;
}

// The body the agent sent with "machine_commands_finish" for a command, once it came.
async function finished(token, id, timeout = 20000) {
  return h.waitFor(`the outcome of ${id}`, async () => {
    for (const r of await requests('machine_commands_finish', token)) {
      const b = JSON.parse(r.body);
      if (b.p_id === id) return { ...b, raw: r.body };
    }
    return null;
  }, { timeout });
}

// Queues a command and resolves with the finish body of it.
async function command(token, kind, args, timeout) {
  return finished(token, await queue(token, kind, args), timeout);
}

// The reports of a machine, oldest first (parsed bodies).
async function reports(token) {
  return (await requests('machine_report', token)).map((r) => JSON.parse(r.body));
}

// Waits until the agent's log has a line matching re; resolves with the match.
function logLine(home, re, timeout = 20000) {
  return h.waitFor(`a log line ${re}`, () => home.log().match(re), { timeout });
}

// Starts the background agent; the handle stops it with SIGTERM and checks its exit.
function background(home, env = home.env) {
  const r = h.run(home, ['--background'], { env });
  return {
    ...r,
    async stop() {
      if (r.child.exitCode === null && r.child.signalCode === null) r.child.kill('SIGTERM');
      return r.done;
    },
  };
}

// ---- a private X display ----

const X_TOOLS = ['Xvfb', 'xdotool', 'xev'];

// The X tools this machine lacks, for a skip message.
function missingXTools() {
  return X_TOOLS.filter((t) => !which(t));
}

// Starts Xvfb on the first free display number from 90; resolves with {display, env, stop}.
// -noreset: without it the server starts over (pointer back in the middle) whenever its last
// client leaves, as every xdotool run does.
async function startXvfb({ width = 1280, height = 800 } = {}) {
  for (let n = 90; n < 190; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const child = spawn(which('Xvfb'), [`:${n}`, '-screen', '0', `${width}x${height}x24`,
      '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const display = `:${n}`;
    const env = { ...process.env, DISPLAY: display };
    let exited = false;
    child.on('exit', () => (exited = true));
    const up = await h.waitFor(`Xvfb on ${display}`, () => {
      if (exited) return 'gone';
      try {
        execFileSync('xdotool', ['getmouselocation'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
        return 'up';
      } catch (_) {
        return null;
      }
    }, { timeout: 10000, every: 50 }).catch(() => 'slow');
    if (up !== 'up') {
      child.kill('SIGKILL');
      if (up === 'gone' && /already active|Server is already/i.test(stderr)) continue;
      throw new Error(`Xvfb did not start on ${display}: ${stderr}`);
    }
    return {
      display,
      env,
      width,
      height,
      xdotool(...args) {
        return execFileSync('xdotool', args, { env, encoding: 'utf8' });
      },
      // The pointer position {x, y}.
      pointer() {
        const out = execFileSync('xdotool', ['getmouselocation', '--shell'], { env, encoding: 'utf8' });
        return { x: Number(out.match(/^X=(-?\d+)/m)[1]), y: Number(out.match(/^Y=(-?\d+)/m)[1]) };
      },
      async stop() {
        if (child.exitCode === null && child.signalCode === null) {
          child.kill('SIGTERM');
          await new Promise((r) => child.on('exit', r));
        }
      },
    };
  }
  throw new Error('no free X display number from 90 to 189');
}

// What a key press typed: the text X gives for it, Return as "\n", BackSpace as "\b".
function typedBy(block) {
  const sym = block.match(/\(keysym 0x[0-9a-f]+, ([^)]+)\)/);
  if (!sym) return '';
  if (sym[1] === 'Return' || sym[1] === 'KP_Enter') return '\n';
  if (sym[1] === 'BackSpace') return '\b';
  if (sym[1] === 'Tab') return '\t';
  const s = block.match(/XLookupString gives (\d+) bytes: (?:\([0-9a-f ]+\) "(.*)")?/);
  if (!s || s[1] === '0') return '';
  return s[2] ?? '';
}

// A window over the whole screen that records the keys and buttons it gets (the window under the
// pointer has the keyboard while nothing else takes the focus).
async function startRecorder(x) {
  const child = spawn(which('xev'), ['-geometry', `${x.width}x${x.height}+0+0`, '-name', 'orvel-e2e',
    '-event', 'keyboard', '-event', 'button', '-event', 'structure'], { env: x.env, stdio: ['ignore', 'pipe', 'ignore'] });
  let buf = '';
  const events = []; // {type, key?, text?, button?}
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, end);
      buf = buf.slice(end + 2);
      const type = block.match(/^\s*(\w+) event/);
      if (!type) continue;
      const ev = { type: type[1] };
      if (ev.type === 'KeyPress' || ev.type === 'KeyRelease') {
        ev.key = block.match(/\(keysym 0x[0-9a-f]+, ([^)]+)\)/)?.[1];
        ev.text = typedBy(block);
      } else if (ev.type === 'ButtonPress' || ev.type === 'ButtonRelease') {
        ev.button = Number(block.match(/button (\d+)/)?.[1]);
      }
      events.push(ev);
    }
  });
  await h.waitFor('the recorder window', () => events.some((e) => e.type === 'MapNotify'), { timeout: 10000 });
  return {
    events,
    // The text typed since mark (an index into events), with backspaces applied.
    text(mark = 0) {
      let out = '';
      for (const e of events.slice(mark)) {
        if (e.type !== 'KeyPress') continue;
        if (e.text === '\b') out = out.slice(0, -1);
        else out += e.text;
      }
      return out;
    },
    keys(mark = 0) {
      return events.slice(mark).filter((e) => e.type === 'KeyPress').map((e) => e.key);
    },
    buttons(mark = 0) {
      return events.slice(mark).filter((e) => e.type === 'ButtonPress' || e.type === 'ButtonRelease')
        .map((e) => `${e.type === 'ButtonPress' ? 'press' : 'release'} ${e.button}`);
    },
    mark() {
      return events.length;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.on('exit', r));
      }
    },
  };
}

module.exports = { which, withoutDisplay, runOnce, fastIntervals, linkedHome, requests, queue,
  finished, command, reports, logLine, background, missingXTools, startXvfb, startRecorder };
