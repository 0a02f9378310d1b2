// Starting the application in browser mode and a headless Chromium for the end-to-end tests.
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const READY_LINE = /^Browser mode: ((http:\/\/127\.0\.0\.1:\d+)\/\?token=(\S+))$/;
const START_TIMEOUT_MS = 30_000;
const STOP_TIMEOUT_MS = 5_000;

const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;

/** Polls `check` until it gives a truthy value, which it returns; fails after `waitMs`. */
export async function until(what, check, waitMs = 15_000) {
  const end = Date.now() + waitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** Waits until no transition or finite animation runs: the screen a user settles on. */
export const settled = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity));

/**
 * The screen in both themes, set the way the header's switch sets it, saved as
 * artifacts/<name>-<theme>.png; the light theme is set again afterwards.
 */
export async function shotBothThemes(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  // After a page load the loading screen fades out over the page for about a second.
  await page.locator('#loading-screen').waitFor({ state: 'detached' });
  // Colour transitions would otherwise be caught half way. Animations are left to run (a screen
  // may fade in by one), so each shot waits for them to end.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
  const setTheme = (theme) =>
    page.evaluate((t) => {
      localStorage.setItem('theme', t);
      document.documentElement.setAttribute('data-theme', t);
    }, theme);
  for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
    await setTheme(theme);
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${theme}.png`) });
  }
  await setTheme('tessaroke-light');
}

/** The last lines the child wrote, for failure messages. */
function outputTail(lines) {
  return lines.slice(-40).join('\n');
}

/**
 * Starts `$TESSAROKE_BIN --browser` in a fresh home with no display and waits for its address line.
 * `env` adds to or overrides its environment; `startTimeoutMs` bounds the wait for the address
 * line (a home with enabled providers is scanned first). Resolves with { url, origin, token, home, pid, stop };
 * the child is killed if anything goes wrong.
 */
export async function startApp({
  prepareHome,
  wrap,
  env: extraEnv = {},
  startTimeoutMs = START_TIMEOUT_MS,
  args = [],
  home: givenHome,
  keepHome = false,
} = {}) {
  const bin = process.env.TESSAROKE_BIN;
  if (!bin) throw new Error('TESSAROKE_BIN is not set: point it at the tessaroke binary');

  // `home` starts the binary again in the home of an earlier start; `keepHome` leaves it in
  // place on stop for such a start.
  const home = givenHome ?? (await mkdtemp(path.join(tmpdir(), 'tessaroke-e2e-')));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  // Lets a test put files in the home (desktop entries, configuration) before the start.
  await prepareHome?.(home);
  // `wrap` runs the binary under a launcher (a private session bus, say); the launcher gets a
  // process group of its own so stopping it stops what it started.
  const child = wrap
    ? spawn(wrap[0], [...wrap.slice(1), bin, '--browser', ...args], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
    : spawn(bin, ['--browser', ...args], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
  const signal = (name) => {
    if (!wrap) return child.kill(name);
    try {
      process.kill(-child.pid, name);
    } catch {
      // The group has already gone.
    }
  };
  const lines = [];
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  // A crashed test runner must not leave the binary behind.
  const killOnExit = () => signal('SIGKILL');
  process.once('exit', killOnExit);

  // A launcher (dbus-run-session) may end before the binary it started has finished its
  // orderly stop, which still writes its logs: the home is removed only once the group is gone.
  async function groupGone() {
    if (!wrap) return;
    const deadline = Date.now() + STOP_TIMEOUT_MS;
    for (;;) {
      try {
        process.kill(-child.pid, 0);
      } catch {
        return;
      }
      if (Date.now() > deadline) {
        signal('SIGKILL');
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async function stop() {
    process.removeListener('exit', killOnExit);
    if (child.exitCode === null && child.signalCode === null) {
      signal('SIGTERM');
      const timer = setTimeout(() => signal('SIGKILL'), STOP_TIMEOUT_MS);
      await exited;
      clearTimeout(timer);
    }
    await groupGone();
    if (!keepHome) await rm(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }

  // Both streams are read to the end so the child never blocks on a full pipe.
  createInterface({ input: child.stderr }).on('line', (line) => lines.push(`[stderr] ${line}`));
  const stdout = createInterface({ input: child.stdout });

  try {
    const match = await new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`no "Browser mode:" line within ${startTimeoutMs} ms`)),
        startTimeoutMs,
      );
      child.once('error', (error) => {
        clearTimeout(timer);
        reject(error);
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`tessaroke exited before it was ready (code ${code}, signal ${signal})`));
      });
      stdout.on('line', (line) => {
        lines.push(line);
        const m = READY_LINE.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m);
        }
      });
    });
    const [, url, origin, token] = match;
    return { url, origin, token, home, pid: child.pid, stop, output: () => outputTail(lines) };
  } catch (error) {
    await stop();
    throw new Error(`${error.message}\n--- output ---\n${outputTail(lines)}`);
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 30_000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/**
 * Runs a command the way the page's shell module does: POST /ipc/<key> with the token header.
 * `token: null` sends no header. Answers { status, body } with the body parsed as JSON where it is.
 */
export function ipc(page, cmd, args = {}, token = null) {
  return page.evaluate(
    async ({ cmd, args, token }) => {
      const headers = { 'Content-Type': 'application/json' };
      if (token !== null) headers['X-Tessaroke-Token'] = token;
      const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers,
        body: JSON.stringify(args),
        signal: AbortSignal.timeout(10_000),
      });
      const text = await response.text();
      let body = text;
      try {
        body = JSON.parse(text);
      } catch {}
      return { status: response.status, body };
    },
    { cmd, args, token },
  );
}

/**
 * Marks the tour finished in the page's storage, now and before every later load, so it never
 * stands over the screen under test.
 */
export async function skipTour(page) {
  const finished = () =>
    localStorage.setItem(
      'tessaroke-onboarding-storage',
      JSON.stringify({ state: { hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }, version: 0 }),
    );
  await page.addInitScript(finished);
  await page.evaluate(finished);
}

/**
 * A fresh application with a page of a headless Chromium on it, each wait of the page bounded
 * by `waitMs`. Resolves with { app, browser, page, close }; nothing is left running on failure.
 */
export async function openAppPage(waitMs, options = {}) {
  const app = await startApp(options);
  let browser;
  const close = async () => {
    await browser?.close().catch(() => {});
    await app.stop();
  };
  try {
    browser = await launchBrowser();
    const page = await browser.newPage();
    page.setDefaultTimeout(waitMs);
    await page.goto(app.url);
    return { app, browser, page, close };
  } catch (error) {
    await close();
    throw error;
  }
}

/**
 * Makes a recorder the desktop's default handler for the given URL schemes in `home`: every
 * address handed to it is appended as a line to `<home>/opened.txt` instead of being opened.
 */
export async function installRecordingOpener(home, schemes = ['https']) {
  const script = path.join(home, 'recorder.sh');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${path.join(home, 'opened.txt')}"\n`);
  await chmod(script, 0o755);
  const apps = path.join(home, '.local', 'share', 'applications');
  await mkdir(apps, { recursive: true });
  const types = schemes.map((scheme) => `x-scheme-handler/${scheme}`);
  await writeFile(
    path.join(apps, 'recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=${types.map((t) => `${t};`).join('')}\n`,
  );
  await mkdir(path.join(home, '.config'), { recursive: true });
  await writeFile(
    path.join(home, '.config', 'mimeapps.list'),
    `[Default Applications]\n${types.map((t) => `${t}=recorder.desktop\n`).join('')}`,
  );
}

/** The addresses the recorder got so far, once there are at least `count` (or after about 10 s). */
export async function openedAddresses(home, count) {
  const file = path.join(home, 'opened.txt');
  const read = async () => (await readFile(file, 'utf8').catch(() => '')).split('\n').filter(Boolean);
  for (let i = 0; i < 200; i++) {
    const lines = await read();
    if (lines.length >= count) return lines;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return read();
}

/**
 * The remote-service double as a child process, started with `args` (see its source for the
 * options); resolves with its URL, the requests it has seen so far and `stop`.
 */
export async function startRemoteService(args = []) {
  const bin =
    process.env.TESSAROKE_DOUBLE_BIN ??
    path.join(path.dirname(process.env.TESSAROKE_BIN ?? '.'), 'tests', 'remote_service_double');
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  const requests = [];
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the service double exited (${code})`)));
    lines.on('line', (line) => {
      const ready = /^Remote service: (\S+)$/.exec(line);
      if (ready) resolve(ready[1]);
      else if (line.startsWith('{')) requests.push(JSON.parse(line));
    });
  });
  const stop = async () => {
    process.removeListener('exit', killOnExit);
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  };
  return { url, requests, stop };
}
