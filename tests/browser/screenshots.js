#!/usr/bin/env node
'use strict';
// Screenshots of the owner pages for the README: devservice on a loopback port with the made-up
// fleet, each page at 1280 and 390 px, into docs/. Usage: node tests/browser/screenshots.js [PORT]
const path = require('node:path');
const { start } = require('../../devservice/lib/server');
const { fleet, rpc } = require('./fleet');
const b = require('./lib-browser');

async function main() {
  const port = Number(process.argv[2] || process.env.ORVEL_E2E_PORT || 54321);
  const s = await start({ port });
  const browser = await b.launch();
  try {
    const f = await fleet(s.url);
    const code = (await rpc(s.url, 'machine_pair_start', { p_device_code: 'dc-shot', p_name: 'Office' })).user_code;
    const pages = [
      ['machines', '/'],
      ['machine', `/machines/${f.studio.id}`],
      ['machine-gap', `/machines/${f.gap.id}`],
      ['link', `/pc?code=${code.slice(0, 4)}-${code.slice(4)}&for=mac`],
    ];
    const page = await browser.page();
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      for (const [name, url] of pages) {
        await page.goto(s.url + url);
        await page.waitForLoadState('networkidle').catch(() => {});
        const out = path.join(__dirname, '..', '..', 'docs', `${name}-${width}.png`);
        // A machine's page is long: its top (the plots and specs) shows what it is.
        const tall = await page.evaluate(() => document.documentElement.scrollHeight);
        const clip = name.startsWith('machine-') || name === 'machine' ? { x: 0, y: 0, width, height: Math.min(tall, width > 400 ? 1500 : 2400) } : undefined;
        await page.screenshot({ path: out, fullPage: true, clip });
        if (browser.errors.length) throw new Error(`${url}: ${browser.errors.join('; ')}`);
        const projects = await page.evaluate(() => document.getElementById('projects')?.getBoundingClientRect().height ?? 0);
        process.stdout.write(`${path.relative(process.cwd(), out)}: page ${tall} px tall${projects ? `, projects ${Math.round(projects)} px` : ''}\n`);
      }
    }
  } finally {
    await browser.close();
    await s.close();
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
