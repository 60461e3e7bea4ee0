// Shared helpers for the browser tests: Debian's Chromium driven through
// playwright-core (which downloads no browser of its own).
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';

export function chromiumPath() {
  if (process.env.QUENDAL_CHROMIUM) return process.env.QUENDAL_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch {}
  }
  throw new Error('no chromium on PATH (set QUENDAL_CHROMIUM)');
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

export function screenshotDir() {
  const dir = process.env.QUENDAL_SCREENSHOTS || 'build/screenshots';
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}
