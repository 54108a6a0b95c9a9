// First usable paint of the workbench page: from navigation start to the moment the project list
// is on screen and a topic in it can be clicked, beside a bare static page of the same topics
// served by the same workbench, in fresh browser contexts (nothing cached), measured in one run.

import { test } from '@playwright/test'
import { rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { ROOT, Workbench } from '../e2e/workbench'

const ROUNDS = 9
const TOPICS = 30
const CHANNEL = '双人讲故事'
const BARE_FILE = 'bench-bare-page.html'

// Runs in the page before its own scripts: on every frame, looks for the first element matching
// the selector that is laid out and is what a click at its centre would hit (not under a loading
// mask), and keeps the time of that frame since navigation start.
function watchUsable(selector: string) {
  const w = window as unknown as { usableAt?: number }
  const look = () => {
    const el = document.querySelector(selector)
    if (el) {
      const box = el.getBoundingClientRect()
      if (box.width > 0 && box.height > 0) {
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
        if (hit && (hit === el || el.contains(hit))) {
          w.usableAt = performance.now()
          return
        }
      }
    }
    requestAnimationFrame(look)
  }
  requestAnimationFrame(look)
}

function median(values: number[]) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]!
}

test('first usable paint of the project list', async ({ browser }) => {
  const workbench = new Workbench()
  const barePath = join(ROOT, 'src/workbench/static', BARE_FILE)
  try {
    await workbench.start()
    const names: string[] = []
    for (let i = 1; i <= TOPICS; i++) {
      const name = `基准主题${String(i).padStart(2, '0')}`
      await workbench.api('POST', '/api/projects', { topic_name: name, template: CHANNEL })
      names.push(name)
    }
    // The same topics as plain links: what a page costs with no application behind it.
    writeFileSync(
      barePath,
      '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>主题</title></head><body><ul>' +
        names.map((n, i) => `<li><a class="name" href="/projects/${i + 1}/material">${n}</a></li>`).join('') +
        '</ul></body></html>\n',
    )

    const measure = async (path: string, selector: string) => {
      const context = await browser.newContext()
      try {
        const page = await context.newPage()
        await page.addInitScript(watchUsable, selector)
        await page.goto(workbench.url + path, { waitUntil: 'commit' })
        await page.waitForFunction(() => (window as unknown as { usableAt?: number }).usableAt !== undefined, null, {
          timeout: 60_000,
          polling: 50,
        })
        return await page.evaluate(() => (window as unknown as { usableAt: number }).usableAt)
      } finally {
        await context.close()
      }
    }

    const list: number[] = []
    const bare: number[] = []
    // A first visit of each warms the workbench's file reads, as any earlier visit would have.
    await measure('/', '.row[data-project] a.name')
    await measure(`/static/${BARE_FILE}`, 'a.name')
    for (let round = 0; round < ROUNDS; round++) {
      list.push(await measure('/', '.row[data-project] a.name'))
      bare.push(await measure(`/static/${BARE_FILE}`, 'a.name'))
    }
    const l = median(list)
    const b = median(bare)
    console.log(`first usable paint, navigation start to a clickable topic (median of ${ROUNDS}, ${TOPICS} topics):`)
    console.log(`  bare static page of the same topics   ${b.toFixed(1).padStart(8)} ms`)
    console.log(`  workbench project list                ${l.toFixed(1).padStart(8)} ms   ratio to bare ${(l / b).toFixed(2)}`)
  } finally {
    rmSync(barePath, { force: true })
    await workbench.stop()
  }
})
