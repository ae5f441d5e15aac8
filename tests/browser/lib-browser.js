'use strict';
// Debian's chromium, headless, driven by playwright-core: a fresh profile for every launch, no
// background traffic of the browser's own, and every request to anywhere but loopback refused
// and noted, so that a test can say the pages loaded nothing from outside.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { which, withoutDisplay } = require('../e2e/lib-remote');

const FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check'];

function chromiumPath() {
  return which('chromium') || which('chromium-browser');
}

function isLoopbackURL(u) {
  let url;
  try {
    url = new URL(u);
  } catch (_) {
    return false;
  }
  if (url.protocol === 'data:' || url.protocol === 'about:' || url.protocol === 'blob:') return true;
  const host = url.hostname.replace(/^\[|\]$/g, '');
  return host === 'localhost' || host === '::1' || /^127\./.test(host);
}

// Resolves to {context, page(), outside, close()}.
async function launch({ width = 1280, height = 900, locale = 'en-GB', timezoneId = 'UTC' } = {}) {
  const { chromium } = require('playwright-core');
  const exe = chromiumPath();
  if (!exe) throw new Error('chromium is not installed (scripts/setup installs it)');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: exe,
    headless: true,
    args: FLAGS,
    env: withoutDisplay(process.env),
    viewport: { width, height },
    deviceScaleFactor: 1,
    locale,
    timezoneId,
  });
  const outside = [];
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (isLoopbackURL(u)) return route.continue();
    outside.push(u);
    return route.abort();
  });
  const errors = [];
  return {
    context,
    outside,
    errors,
    async page() {
      const p = context.pages()[0] && !context.pages()[0].__used ? context.pages()[0] : await context.newPage();
      p.__used = true;
      p.on('pageerror', (e) => errors.push(String(e)));
      p.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
      });
      return p;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// axe-core's serious and critical findings on the page, as short texts.
async function axeProblems(page) {
  const source = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  // Evaluated through the driver: the pages' own policy allows no inline script.
  await page.evaluate(`${source}\n;0`);
  const r = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join('; ')})`);
}

// One browser for a test file (none when skip is set): launched before its tests, closed after
// them with no request beyond loopback, and no script error after each test. set gets it.
function useBrowser(test, skip, set, opts) {
  let browser;
  const assert = require('node:assert');
  test.before(async () => {
    if (!skip) set((browser = await launch(opts)));
  });
  test.after(async () => {
    if (!browser) return;
    await browser.close();
    assert.deepStrictEqual(browser.outside, [], 'the pages asked for nothing beyond this machine');
  });
  test.afterEach(() => {
    if (browser) assert.deepStrictEqual(browser.errors.splice(0), [], 'no script error on the pages');
  });
}

module.exports = { launch, useBrowser, chromiumPath, axeProblems, isLoopbackURL, FLAGS };
