// The try-out without accounts, started the way `make demo` starts it: the launcher script brings
// up the simulator and a workbench on a demo home, the page says it is a demo, and one of the
// example topics becomes a video through the browser.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { appendFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { CLOUDSIM, expect, freePort, ROOT, SCREENSHOTS, snap, TELLVANE, test as workbenchTest } from './workbench'

const BANNER = '演示模式：配音和图片由本机模拟服务生成，不是真实的云服务'
const EXAMPLES: Array<[channel: string, topic: string]> = [
  ['双人讲故事', '屠呦呦和青蒿素'],
  ['单人讲故事', '苏轼在黄州'],
  ['单人图文', '樊锦诗守敦煌'],
]

// tools/demo/demo.sh in a process group of its own, as a terminal runs it, so that an interrupt
// reaches it the way Ctrl+C does.
class DemoRun {
  url = ''
  output = ''
  private child: ChildProcess | null = null

  constructor(readonly home: string) {}

  async start() {
    for (let attempt = 0; attempt < 3; attempt++) {
      const port = await freePort()
      this.output = ''
      const child = spawn('bash', [join(ROOT, 'tools/demo/demo.sh')], {
        env: { ...process.env, TELLVANE_EXE: TELLVANE, CLOUDSIM_EXE: CLOUDSIM, DEMO_HOME: this.home, DEMO_PORT: String(port) },
        stdio: ['ignore', 'pipe', 'pipe'],
        detached: true,
      })
      this.child = child
      child.stdout!.on('data', (d: Buffer) => (this.output += d.toString()))
      child.stderr!.on('data', (d: Buffer) => (this.output += d.toString()))
      const deadline = Date.now() + 120_000
      while (Date.now() < deadline && child.exitCode === null) {
        const address = /^演示地址 (\S+)$/m.exec(this.output)
        if (address) {
          this.url = address[1]!
          return
        }
        await new Promise((r) => setTimeout(r, 200))
      }
      // Another program's workbench took the port between our look and the launcher's start.
      if (child.exitCode !== null && this.output.includes('another one may serve')) continue
      throw new Error(`the demo did not start:\n${this.output}\n${this.log('workbench.out')}`)
    }
    throw new Error(`the demo found a workbench on every port tried:\n${this.output}`)
  }

  log(name: string) {
    try {
      return readFileSync(join(this.home, '.cloudsim', name), 'utf8')
    } catch {
      return ''
    }
  }

  simulatorPort(): number {
    return Number(/^CLOUDSIM_READY port=(\d+)/m.exec(this.log('cloudsim.out'))?.[1] ?? 0)
  }

  // Ctrl+C: the whole group gets SIGINT. Answers the script's exit code.
  async interrupt(): Promise<number | null> {
    const child = this.child
    if (!child || child.exitCode !== null || child.signalCode !== null) return child?.exitCode ?? null
    const exited = new Promise<number | null>((ok) => child.once('exit', (code) => ok(code)))
    process.kill(-child.pid!, 'SIGINT')
    const timer = setTimeout(() => process.kill(-child.pid!, 'SIGKILL'), 60_000)
    const code = await exited
    clearTimeout(timer)
    return code
  }
}

async function answers(url: string): Promise<boolean> {
  try {
    await fetch(url)
    return true
  } catch {
    return false
  }
}

function probe(file: string) {
  const out = execFileSync('ffprobe', [
    '-v', 'error', '-show_entries', 'format=duration:stream=codec_type', '-of', 'json', file,
  ])
  const data = JSON.parse(out.toString()) as { format: { duration: string }; streams: Array<{ codec_type: string }> }
  return { duration: Number(data.format.duration), streams: data.streams.map((s) => s.codec_type).sort() }
}

const test = workbenchTest.extend<{ demo: DemoRun }>({
  // eslint-disable-next-line no-empty-pattern
  demo: async ({}, use, testInfo) => {
    const demo = new DemoRun(mkdtempSync(join(tmpdir(), 'tellvane-demo-home-')))
    try {
      await demo.start()
      await use(demo)
    } finally {
      if (testInfo.status !== testInfo.expectedStatus)
        await testInfo.attach('demo output', {
          body: `${demo.output}\n--- workbench\n${demo.log('workbench.out')}`,
          contentType: 'text/plain',
        })
      await demo.interrupt()
      rmSync(demo.home, { recursive: true, force: true })
    }
  },
  baseURL: async ({ demo }, use) => {
    await use(demo.url)
  },
})

test('the demo says what it is, lists its examples and makes a video of one', async ({ page, demo }) => {
  test.setTimeout(20 * 60_000)
  await page.goto('/')
  await expect(page.getByRole('note')).toHaveText(BANNER)
  for (const [channel, topic] of EXAMPLES)
    await expect(page.locator(`[data-channel="${channel}"]`).getByRole('link', { name: topic, exact: true })).toBeVisible()
  await snap(page, 'demo-01-examples')

  const [channel, topic] = EXAMPLES[0]!
  await page.locator(`[data-channel="${channel}"]`).getByRole('link', { name: topic, exact: true }).click()
  await expect(page).toHaveURL(/\/projects\/\d+\//)
  // The banner stays on every page of the application.
  await expect(page.getByRole('note')).toHaveText(BANNER)
  await page.getByRole('tab', { name: '制作' }).click()
  const started = Date.now()
  await page.getByRole('button', { name: '开始制作' }).click()
  const video = page.locator('[data-step="video"]')
  await expect(video).toHaveAttribute('data-state', 'done', { timeout: 15 * 60_000 })
  const seconds = Math.round((Date.now() - started) / 1000)
  await expect(page.getByTestId('outcome')).toContainText('制作完成')
  mkdirSync(SCREENSHOTS, { recursive: true })
  appendFileSync(join(SCREENSHOTS, 'metrics.txt'), `demo: 开始制作 to a finished video: ${seconds} s\n`)
  await snap(page, 'demo-02-produced')

  const release = join(demo.home, '产物', channel, topic, '发布')
  const mp4 = readdirSync(release).filter((f) => f.endsWith('.mp4'))
  expect(mp4).toHaveLength(1)
  const media = probe(join(release, mp4[0]!))
  expect(media.streams).toEqual(['audio', 'video'])
  expect(media.duration).toBeGreaterThan(10)

  await page.getByRole('tab', { name: '成品' }).click()
  await expect(page.locator('video')).toBeVisible()
  await snap(page, 'demo-03-results')

  // Ctrl+C takes both servers down, and a second start on the same home finds its topics and the
  // video again instead of seeding the examples twice.
  const simulator = `http://127.0.0.1:${demo.simulatorPort()}/_sim/requests`
  expect(await answers(simulator)).toBe(true)
  expect(await demo.interrupt()).not.toBeNull()
  expect(await answers(`${demo.url}/api/ping`)).toBe(false)
  expect(await answers(simulator)).toBe(false)

  await demo.start()
  await page.goto(demo.url)
  await expect(page.getByRole('note')).toHaveText(BANNER)
  for (const [exampleChannel, exampleTopic] of EXAMPLES)
    await expect(page.locator(`[data-channel="${exampleChannel}"] .row .name`, { hasText: exampleTopic })).toHaveCount(1)
  expect(readdirSync(release).filter((f) => f.endsWith('.mp4'))).toEqual(mp4)
})

workbenchTest('a workbench started without the demo flag shows no demo banner', async ({ page }) => {
  await page.goto('/')
  await expect(page.getByRole('button', { name: '新建主题' })).toBeEnabled()
  await expect(page.getByText(BANNER)).toHaveCount(0)
  await expect(page.getByRole('note')).toHaveCount(0)
})
