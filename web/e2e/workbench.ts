// The real workbench executable on a free port with a fresh user home, and the cloud simulator
// standing in for every outside service; one of each per test.

import { test as base, expect, type Page } from '@playwright/test'
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
export const TELLVANE = process.env.TELLVANE_EXE ?? join(ROOT, 'build-asan/src/launcher/tellvane')
export const CLOUDSIM = process.env.CLOUDSIM_EXE ?? join(ROOT, 'build-asan/tools/cloudsim/cloudsim')
export const SCREENSHOTS = join(ROOT, 'web/e2e/screenshots')

// Speech made once serves every test of the run.
const SPEECH_CACHE = join(tmpdir(), 'tellvane-e2e-speech-cache')

// The settings a production needs besides the simulator's addresses: keys the simulator accepts,
// script-direct speech in a fixed voice order, images from the Ark service, a short opening.
const SETTINGS: Record<string, string> = {
  VOLC_TTS_APP_KEY: 'demo-app',
  VOLC_TTS_ACCESS_KEY: 'demo-access',
  VOLC_TTS_ACTION: '3',
  VOLC_TTS_RANDOM_ORDER: 'false',
  DEEPSEEK_API_KEY: '',
  ARK_API_KEY: 'ark-e2e-key',
  IMAGE_PROVIDER: 'ark',
  COVER_DURATION: '2',
}

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer()
    server.once('error', fail)
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      const port = typeof address === 'object' && address ? address.port : 0
      server.close(() => ok(port))
    })
  })
}

async function stop(child: ChildProcess | null) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise<void>((ok) => child.once('exit', () => ok()))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000)
  await exited
  clearTimeout(timer)
}

export class CloudSim {
  readonly variables: Record<string, string> = {}
  port = 0
  private child: ChildProcess | null = null
  private output = ''

  async start(stateDir: string) {
    mkdirSync(SPEECH_CACHE, { recursive: true })
    this.child = spawn(CLOUDSIM, ['--port', '0', '--state-dir', stateDir, '--cache-dir', SPEECH_CACHE], {
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    this.child.stderr!.on('data', (d: Buffer) => (this.output += d.toString()))
    const lines = createInterface({ input: this.child.stdout! })
    await new Promise<void>((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`cloudsim did not report ready:\n${this.output}`)), 60_000)
      this.child!.once('exit', (code) => fail(new Error(`cloudsim exited with ${code}:\n${this.output}`)))
      lines.on('line', (line) => {
        this.output += line + '\n'
        const ready = /^CLOUDSIM_READY port=(\d+)/.exec(line)
        if (ready) {
          this.port = Number(ready[1])
          clearTimeout(timer)
          ok()
          return
        }
        const eq = line.indexOf('=')
        if (eq > 0) this.variables[line.slice(0, eq)] = line.slice(eq + 1)
      })
    })
  }

  async addFault(fault: Record<string, unknown>) {
    const response = await fetch(`http://127.0.0.1:${this.port}/_sim/faults`, {
      method: 'POST',
      body: JSON.stringify(fault),
    })
    if (!response.ok) throw new Error(`fault refused: ${await response.text()}`)
  }

  // Queues the chat model's next replies: text in "content", tool calls in "tool_calls".
  async scriptChat(replies: Array<Record<string, unknown>>) {
    const response = await fetch(`http://127.0.0.1:${this.port}/_sim/chat/script`, {
      method: 'POST',
      body: JSON.stringify({ replies }),
    })
    if (!response.ok) throw new Error(`chat script refused: ${await response.text()}`)
  }

  // What the simulator was asked, oldest first: which service and path each request went to.
  async requests(): Promise<Array<{ service: string; method: string; path: string }>> {
    const response = await fetch(`http://127.0.0.1:${this.port}/_sim/requests`)
    return ((await response.json()) as { requests: Array<{ service: string; method: string; path: string }> }).requests
  }

  stop() {
    return stop(this.child)
  }
}

export class Workbench {
  readonly home = mkdtempSync(join(tmpdir(), 'tellvane-e2e-home-'))
  readonly sim = new CloudSim()
  url = ''
  output = ''
  private child: ChildProcess | null = null

  async start() {
    await this.sim.start(join(this.home, '.cloudsim'))
    const env = { ...SETTINGS, ...this.sim.variables }
    // The settings file of a fresh home would otherwise be seeded with empty keys, and settings
    // files win over the environment.
    writeFileSync(
      join(this.home, '.env'),
      Object.entries(env)
        .map(([k, v]) => `${k}=${v}`)
        .join('\n') + '\n',
    )
    // Another program may take the free port before the workbench binds it: the launcher then
    // either moves to another port (and says which) or, finding a workbench there, hands over to
    // it and exits. Only a workbench of our own counts.
    for (let attempt = 0; attempt < 3; attempt++) if (await this.launch(env)) return
    throw new Error(`tellvane found another workbench on every port tried:\n${this.output}`)
  }

  private async launch(env: Record<string, string>): Promise<boolean> {
    const port = await freePort()
    this.output = ''
    this.child = spawn(TELLVANE, ['--no-browser', '--port', String(port), '--home', this.home], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    const child = this.child
    child.stdout!.on('data', (d: Buffer) => (this.output += d.toString()))
    child.stderr!.on('data', (d: Buffer) => (this.output += d.toString()))
    const deadline = Date.now() + 60_000
    while (Date.now() < deadline) {
      if (child.exitCode !== null) {
        if (this.output.includes('检测到已有实例')) return false
        throw new Error(`tellvane exited early:\n${this.output}`)
      }
      const address = /==> 工作台地址 (\S+)/.exec(this.output)
      if (address) {
        this.url = address[1]!
        try {
          const ping = await fetch(`${this.url}/api/ping`)
          if (ping.ok) return true
        } catch {
          // not listening yet
        }
      }
      await new Promise((r) => setTimeout(r, 200))
    }
    throw new Error(`tellvane did not answer /api/ping:\n${this.output}`)
  }

  async stop() {
    await stop(this.child)
    await this.sim.stop()
    rmSync(this.home, { recursive: true, force: true })
  }

  // Changes settings in the settings file, as the settings page would; work that re-reads the
  // settings (script generation) picks them up.
  setSettings(values: Record<string, string>) {
    const file = join(this.home, '.env')
    const lines = readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l !== '' && !Object.keys(values).includes(l.slice(0, l.indexOf('='))))
    for (const [k, v] of Object.entries(values)) lines.push(`${k}=${v}`)
    writeFileSync(file, lines.join('\n') + '\n')
  }

  // The topic folder of a channel's topic inside the products folder.
  topicDir(channel: string, topic: string) {
    return join(this.home, '产物', channel, topic)
  }

  releaseVideo(channel: string, topic: string): string | null {
    const dir = join(this.topicDir(channel, topic), '发布')
    const mp4 = readdirSync(dir).find((f) => f.endsWith('.mp4'))
    return mp4 ? join(dir, mp4) : null
  }

  // Calls the API the way the page would, for setting up a test.
  async api<T>(method: string, path: string, body?: unknown): Promise<T> {
    const response = await fetch(this.url + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await response.text()
    if (!response.ok) throw new Error(`${method} ${path} answered ${response.status}: ${text}`)
    return JSON.parse(text) as T
  }
}

interface Fixtures {
  workbench: Workbench
}

export const test = base.extend<Fixtures>({
  // eslint-disable-next-line no-empty-pattern
  workbench: async ({}, use, testInfo) => {
    const wb = new Workbench()
    try {
      await wb.start()
      await use(wb)
    } finally {
      if (testInfo.status !== testInfo.expectedStatus)
        await testInfo.attach('workbench output', { body: wb.output, contentType: 'text/plain' })
      await wb.stop()
    }
  },
  baseURL: async ({ workbench }, use) => {
    await use(workbench.url)
  },
  // Every page fails its test on a console error or an uncaught exception, except the messages
  // a test declares expected (the browser logs refused requests such as a 409 as errors).
  page: async ({ page }, use) => {
    // The first-run guide has a journey of its own; elsewhere it would only move things about.
    await page.addInitScript(() => {
      try {
        localStorage.setItem('tellvane.guideClosed', 'true')
      } catch {
        // a sandboxed frame (the article preview) has no storage
      }
    })
    const allowed: RegExp[] = []
    const problems = recordPageProblems(page)
    ;(page as Page & { allowConsole?: (p: RegExp) => void }).allowConsole = (p) => allowed.push(p)
    await use(page)
    expect(
      problems.filter((p) => !allowed.some((a) => a.test(p))),
      'browser console errors',
    ).toEqual([])
  },
})

// Console errors, uncaught exceptions and failed requests of the page, as they happen.
export function recordPageProblems(page: Page): string[] {
  const problems: string[] = []
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`)
  })
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  // Names the address behind a "Failed to load resource" message.
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`response: ${response.status()} ${response.request().method()} ${response.url()}`)
  })
  return problems
}

// Lets a test accept console errors matching a pattern (set before they happen).
export function allowConsole(page: Page, pattern: RegExp) {
  ;(page as Page & { allowConsole?: (p: RegExp) => void }).allowConsole?.(pattern)
}

// A screenshot of the page as the user sees it at 1280×720, after checking that nothing makes the
// page scroll sideways.
export async function snap(page: Page, name: string) {
  // The page scrolls inside its main area, below the top bar.
  const overflow = await page.evaluate(() =>
    Math.max(
      ...[document.documentElement, document.querySelector('main')].map((el) => (el ? el.scrollWidth - el.clientWidth : 0)),
    ),
  )
  expect(overflow, `${name}: horizontal scrolling`).toBeLessThanOrEqual(0)
  mkdirSync(SCREENSHOTS, { recursive: true })
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), animations: 'disabled' })
}

export { expect }
