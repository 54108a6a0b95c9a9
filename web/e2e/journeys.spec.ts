import { execFileSync } from 'node:child_process'
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Locator, Page } from '@playwright/test'
import { LIGHTHOUSE_SCRIPT } from './script'
import { allowConsole, expect, recordPageProblems, SCREENSHOTS, snap, test, type Workbench } from './workbench'

const CHANNEL = '双人讲故事'

interface Project {
  id: number
  topic_name: string
  template?: string
}

function step(page: Page, key: string) {
  return page.locator(`[data-step="${key}"]`)
}

// Leaves only the scene images chosen among the steps.
async function onlyImages(page: Page) {
  for (const label of ['配音', '字幕', '封面', '视频']) {
    await page.locator('label.el-checkbox', { hasText: label }).click()
    await expect(page.getByRole('checkbox', { name: label })).not.toBeChecked()
  }
}

async function createTopic(wb: Workbench, name: string, script?: string): Promise<Project> {
  const project = await wb.api<Project>('POST', '/api/projects', { topic_name: name, template: CHANNEL, brief: '' })
  if (script !== undefined) await wb.api('POST', `/api/projects/${project.id}/content`, { content: script })
  return project
}

function probeDuration(file: string): number {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file])
  return Number(out.toString().trim())
}

test('a topic goes from the dialog to a finished video with captions', async ({ page, workbench }) => {
  // Opening the workbench: the time until the page can be used is recorded beside the screenshots.
  await page.goto('/')
  await expect(page.getByRole('button', { name: '新建主题' })).toBeEnabled()
  await expect(page.locator(`[data-channel="${CHANNEL}"]`)).toBeVisible()
  const usableMs = await page.evaluate(() => Math.round(performance.now()))
  mkdirSync(SCREENSHOTS, { recursive: true })
  appendFileSync(join(SCREENSHOTS, 'metrics.txt'), `usable page after opening /: ${usableMs} ms\n`)
  await snap(page, '01-workbench-empty')

  await page.getByRole('button', { name: '新建主题' }).click()
  const dialog = page.getByRole('dialog', { name: '新建主题' })
  await dialog.getByLabel('主题名').fill('灯塔')
  await dialog.locator('.el-select').click()
  await page.getByRole('option', { name: new RegExp(CHANNEL) }).click()
  await dialog.getByLabel('素材').fill('一座海边灯塔亮了一百零三年，守塔人每天清晨和海浪问好。')
  await snap(page, '02-new-topic-dialog')
  await dialog.getByRole('button', { name: '创建' }).click()

  // With material given, the topic opens on its script.
  await expect(page).toHaveURL(/\/projects\/\d+\/content$/)
  const editor = page.getByLabel('文案内容')
  await editor.fill(LIGHTHOUSE_SCRIPT)
  await expect(page.getByText('有未保存的修改')).toBeVisible()
  await editor.press('Control+s')
  await expect(page.getByText('文案已保存')).toBeVisible()
  const summary = page.locator('.counts')
  await expect(summary.getByText('对话行数')).toBeVisible()
  await expect(summary.locator('.count').nth(0)).toContainText('5')
  await expect(summary.locator('.count').nth(1)).toContainText('2')
  await expect(page.locator('.facts')).toContainText('一座灯塔和它的守望者')
  await snap(page, '03-script')

  await page.getByRole('tab', { name: '素材' }).click()
  await expect(page.getByLabel('素材内容')).toHaveValue(/灯塔亮了一百零三年/)
  await expect(page.locator('[data-slot="bgm"]')).toBeVisible()
  await snap(page, '04-material')

  // Production: the step bar follows the stage lines to the end.
  await page.getByRole('tab', { name: '制作' }).click()
  await page.getByRole('button', { name: '开始制作' }).click()
  await expect(page.getByRole('button', { name: '停止制作' })).toBeVisible()
  await expect(step(page, 'audio')).toHaveAttribute('data-state', /running|done/, { timeout: 60_000 })
  await snap(page, '05-production-running')
  await expect(step(page, 'video')).toHaveAttribute('data-state', 'running', { timeout: 300_000 })
  await expect(page.getByTestId('encode')).toBeVisible()
  await expect(step(page, 'video')).toHaveAttribute('data-state', 'done', { timeout: 300_000 })
  for (const key of ['audio', 'subtitles', 'images', 'covers'])
    await expect(step(page, key)).toHaveAttribute('data-state', 'done')
  await expect(page.getByTestId('outcome')).toContainText('制作完成')
  await expect(page.getByTestId('image-count')).toContainText('2 / 2 张')
  await expect(page.getByTestId('encode')).toContainText('100%')
  await page.getByText('原始日志').click()
  await expect(page.getByTestId('raw-log')).toContainText('[video] 阶段完成')
  writeFileSync(join(SCREENSHOTS, 'production-log.txt'), await page.getByTestId('raw-log').innerText())
  await snap(page, '06-production-done')

  // A reload replays the finished job.
  await page.reload()
  await expect(step(page, 'video')).toHaveAttribute('data-state', 'done')
  await expect(page.getByTestId('outcome')).toContainText('制作完成')

  // The product: the video lasts as long as the file, and the subtitles are its captions.
  await page.getByRole('tab', { name: '成品' }).click()
  const video = page.locator('video')
  await expect(video).toBeVisible()
  await video.evaluate(
    (v: HTMLVideoElement) => new Promise((ok) => (v.readyState >= 1 ? ok(null) : v.addEventListener('loadedmetadata', ok))),
  )
  const file = workbench.releaseVideo(CHANNEL, '灯塔')
  expect(file).not.toBeNull()
  const duration = await video.evaluate((v: HTMLVideoElement) => v.duration)
  expect(Math.abs(duration - probeDuration(file!))).toBeLessThan(0.1)

  // The video is encoded in pieces, its still pictures held, and joined: it plays through every
  // join and every held picture without a stall or an error, time moving on steadily to the end.
  const played = await video.evaluate(
    (v: HTMLVideoElement) =>
      new Promise<{ ended: boolean; error: number | null; longestPauseMs: number; reached: number }>((done) => {
        v.muted = true
        v.currentTime = 0
        v.playbackRate = 4
        let last = performance.now()
        let longest = 0
        const tick = () => {
          const now = performance.now()
          longest = Math.max(longest, now - last)
          last = now
        }
        v.addEventListener('timeupdate', tick)
        const finish = (ended: boolean) => {
          v.removeEventListener('timeupdate', tick)
          v.pause()
          done({ ended, error: v.error?.code ?? null, longestPauseMs: Math.round(longest), reached: v.currentTime })
        }
        v.addEventListener('ended', () => finish(true), { once: true })
        v.addEventListener('error', () => finish(false), { once: true })
        setTimeout(() => finish(false), 60_000)
        void v.play()
      }),
  )
  expect(played.error).toBeNull()
  expect(played.ended).toBe(true)
  expect(played.reached).toBeGreaterThan(duration - 0.1)
  expect(played.longestPauseMs).toBeLessThan(1500)

  const cue = await video.evaluate(async (v: HTMLVideoElement) => {
    const track = v.textTracks[0]
    if (!track) return null
    for (let i = 0; i < 100 && !track.cues?.length; i++) await new Promise((r) => setTimeout(r, 100))
    const first = track.cues?.[0] as VTTCue | undefined
    if (!first) return null
    v.muted = true
    v.currentTime = (first.startTime + first.endTime) / 2
    await v.play()
    for (let i = 0; i < 100 && !track.activeCues?.length; i++) await new Promise((r) => setTimeout(r, 100))
    v.pause()
    return { mode: track.mode, active: Array.from(track.activeCues ?? [], (c) => (c as VTTCue).text), playedTo: v.currentTime }
  })
  expect(cue).not.toBeNull()
  expect(cue!.mode).toBe('showing')
  expect(cue!.active.join('')).toMatch(/[\u4e00-\u9fa5]/)

  // The audio has no picture: its caption shows under the player.
  const caption = page.getByTestId('audio-caption')
  await expect(caption).toHaveText('播放时在这里显示字幕')
  await page.locator('audio').evaluate(async (a: HTMLAudioElement) => {
    a.muted = true
    const track = a.textTracks[0]!
    for (let i = 0; i < 100 && !track.cues?.length; i++) await new Promise((r) => setTimeout(r, 100))
    const first = track.cues![0]!
    a.currentTime = (first.startTime + first.endTime) / 2
    await a.play()
  })
  await expect(caption).toHaveText(/[\u4e00-\u9fa5]/)
  await expect(caption).not.toHaveText('播放时在这里显示字幕')
  await page.locator('audio').evaluate((a: HTMLAudioElement) => a.pause())

  await expect(page.getByTestId('scene-prompt').first()).toHaveText('夜晚的灯塔')
  await expect(page.locator('.covers img')).toHaveCount(3)
  await snap(page, '07-results')

  // The top-level addresses open the tab of the topic chosen last.
  await page.goto('/production')
  await expect(page).toHaveURL(/\/projects\/\d+\/production$/)
  await expect(step(page, 'video')).toHaveAttribute('data-state', 'done')
  await page.goto(`/projects/${/\/projects\/(\d+)/.exec(page.url())![1]}/results`)
  await expect(page.locator('.el-table__row').first()).toBeVisible()
  await expect(page.getByTestId('scene-prompt').first()).toHaveText('夜晚的灯塔')
  await page.locator('.results').evaluate((el) => el.closest('main')!.scrollTo(0, 99999))
  await snap(page, '08-results-files')
})

test('a name taken in the channel offers the suggested name', async ({ page, workbench }) => {
  await createTopic(workbench, '灯塔')
  allowConsole(page, /status of 409|^response: 409 POST .*\/api\/projects$/)
  await page.goto('/')
  await page.getByRole('button', { name: '新建主题' }).click()
  const dialog = page.getByRole('dialog', { name: '新建主题' })
  await dialog.getByLabel('主题名').fill('灯塔')
  await dialog.locator('.el-select').click()
  await page.getByRole('option', { name: new RegExp(CHANNEL) }).click()
  await dialog.getByRole('button', { name: '创建' }).click()
  await expect(dialog.getByText('主题「灯塔」在本频道已存在')).toBeVisible()
  await snap(page, '09-duplicate-name')
  await dialog.getByRole('button', { name: '「灯塔2」' }).click()
  await expect(dialog.getByLabel('主题名')).toHaveValue('灯塔2')
  await dialog.getByRole('button', { name: '创建' }).click()
  await expect(page).toHaveURL(/\/projects\/\d+\/material$/)
  await expect(page.locator('h1')).toHaveText('灯塔2')
})

test('stopping a production stops it', async ({ page, workbench }) => {
  const project = await createTopic(workbench, '灯塔', LIGHTHOUSE_SCRIPT)
  // The image service answers slowly, so the run is still in its images step when stopped.
  await workbench.sim.addFault({ service: 'ark_images', kind: 'slow', delay_ms: 30_000, times: 4 })
  await page.goto(`/projects/${project.id}/production`)
  await onlyImages(page)
  await page.getByRole('button', { name: '开始制作' }).click()
  await expect(step(page, 'images')).toHaveAttribute('data-state', 'running', { timeout: 60_000 })
  await expect(step(page, 'audio')).toHaveAttribute('data-state', 'skipped')

  // A page opened while the job runs replays its lines and goes on following it.
  await page.reload()
  await expect(step(page, 'images')).toHaveAttribute('data-state', 'running')
  await expect(page.locator('h1 ~ .el-tag', { hasText: '制作中' })).toBeVisible()

  await page.getByRole('button', { name: '停止制作' }).click()
  await snap(page, '10-cancel-confirm')
  await page.getByRole('dialog', { name: '停止制作' }).getByRole('button', { name: '停止制作' }).click()
  await expect(page.getByTestId('outcome')).toContainText('制作已停止', { timeout: 30_000 })
  await expect(step(page, 'images')).toHaveAttribute('data-state', 'stopped')
  await expect(page.getByRole('button', { name: '开始制作' })).toBeVisible()
  const latest = await workbench.api<{ job: { status: string }; running: boolean }>(
    'GET',
    `/api/projects/${project.id}/jobs/latest`,
  )
  expect(latest).toMatchObject({ job: { status: 'cancelled' }, running: false })
  await page.getByText('原始日志').click()
  await expect(page.getByTestId('raw-log')).toContainText('⏹ 任务已停止')
  await snap(page, '11-cancelled')
})

test('a failed step shows why it failed', async ({ page, workbench }) => {
  const project = await createTopic(workbench, '灯塔', LIGHTHOUSE_SCRIPT)
  await workbench.sim.addFault({ service: 'ark_images', kind: 'image_error', times: 50, message: '内容审核未通过' })
  await page.goto(`/projects/${project.id}/production`)
  await onlyImages(page)
  await page.getByRole('button', { name: '开始制作' }).click()
  await expect(page.getByTestId('outcome')).toContainText('制作失败', { timeout: 120_000 })
  await expect(step(page, 'images')).toHaveAttribute('data-state', 'failed')
  await expect(page.getByTestId('outcome')).toContainText('场景图生成失败')
  await expect(page.getByTestId('image-count')).toContainText('失败 2 张')
  await snap(page, '12-failed')
})

test('topics are pinned, reordered by dragging, trashed and restored', async ({ page, workbench }) => {
  for (const name of ['第一个主题', '第二个主题', '第三个主题']) await createTopic(workbench, name)
  await page.goto('/')
  const rows = page.locator(`[data-channel="${CHANNEL}"] .row .name`)
  // Newest first.
  await expect(rows).toHaveText(['第三个主题', '第二个主题', '第一个主题'])

  await page.locator('.row', { hasText: '第一个主题' }).getByRole('button', { name: '置顶' }).click()
  await expect(rows).toHaveText(['第一个主题', '第三个主题', '第二个主题'])

  // Drag 第二个主题 above 第三个主题 by its handle.
  const handle = page.locator('.row', { hasText: '第二个主题' }).locator('.drag')
  const target = page.locator('.row', { hasText: '第三个主题' })
  await handle.dragTo(target, { targetPosition: { x: 40, y: 4 } })
  await expect(rows).toHaveText(['第一个主题', '第二个主题', '第三个主题'])
  await page.reload()
  await expect(rows).toHaveText(['第一个主题', '第二个主题', '第三个主题'])

  await page.getByPlaceholder('搜索主题').fill('第三')
  await expect(rows).toHaveText(['第三个主题'])
  await page.getByPlaceholder('搜索主题').fill('')
  await snap(page, '13-workbench-topics')

  await page.locator('.row', { hasText: '第三个主题' }).getByRole('button', { name: '删除' }).click()
  await page.getByRole('dialog', { name: '移到回收站' }).getByRole('button', { name: '移到回收站' }).click()
  await expect(rows).toHaveText(['第一个主题', '第二个主题'])

  await page.getByRole('button', { name: '回收站', exact: true }).click()
  const drawer = page.getByRole('dialog', { name: '回收站' })
  await expect(drawer.getByText('第三个主题')).toBeVisible()
  await expect(drawer.getByText('7 天后可清理')).toBeVisible()
  await snap(page, '14-trash')
  await drawer.getByRole('button', { name: '清理过期主题' }).click()
  await page.getByRole('dialog', { name: '清理过期主题' }).getByRole('button', { name: '永久删除' }).click()
  await expect(page.getByText('没有过期的主题')).toBeVisible()
  await drawer.getByRole('button', { name: '恢复' }).click()
  await expect(page.getByText('已恢复「第三个主题」')).toBeVisible()
  await expect(drawer.getByText('回收站是空的')).toBeVisible()
  await page.keyboard.press('Escape')
  await expect(rows).toHaveText(['第一个主题', '第三个主题', '第二个主题'])
})

test('the workbench shows its list with the page, and a later visit reads it anew', async ({ page, workbench }) => {
  for (const name of ['清单一', '清单二']) await createTopic(workbench, name)
  // Notes when the first row is in the page, to tell what was asked before it.
  await page.addInitScript(() => {
    const w = window as unknown as { listAt?: number }
    new MutationObserver((_, observer) => {
      if (document.querySelector('.row[data-project]')) {
        w.listAt = performance.now()
        observer.disconnect()
      }
    }).observe(document, { childList: true, subtree: true })
  })
  const asked: string[] = []
  page.on('request', (request) => asked.push(new URL(request.url()).pathname))
  await page.goto('/')
  const rows = page.locator(`[data-channel="${CHANNEL}"] .row .name`)
  await expect(rows).toHaveText(['清单二', '清单一'])
  // Up to the list on screen: the page and its own files, nothing from the API.
  const before = await page.evaluate(() => {
    const listAt = (window as unknown as { listAt: number }).listAt
    return performance
      .getEntriesByType('resource')
      .filter((entry) => entry.startTime < listAt)
      .map((entry) => new URL(entry.name).pathname)
  })
  expect(before.length).toBeGreaterThan(0)
  expect(before.filter((path) => !path.startsWith('/static/dist/'))).toEqual([])

  await createTopic(workbench, '清单三')
  await page.getByRole('link', { name: '频道' }).click()
  // On the channel page for real: a click back while its code still loads never leaves the list.
  await expect(page).toHaveURL(/\/channels$/)
  await expect(rows).toHaveCount(0)
  await page.getByRole('link', { name: '工作台' }).click()
  await expect(rows).toHaveText(['清单三', '清单二', '清单一'])
  expect(asked).toContain('/api/projects')
})

test('the new-topic dialog opened from a channel has that channel on its first opening', async ({ page, workbench }) => {
  await page.goto('/')
  // The last channel, so that the first one offered by default would not pass.
  const group = page.locator(`[data-channel="${CHANNEL}"]`)
  await group.getByRole('button', { name: '在此频道新建' }).click()
  const dialog = page.getByRole('dialog', { name: '新建主题' })
  await expect(dialog.locator('.el-select')).toContainText(CHANNEL)
  await expect(dialog.getByTestId('create-missing')).toHaveText('请填写主题名')
  await expect(dialog.getByRole('button', { name: '创建' })).toBeDisabled()
  await snap(page, 'new-topic-first-open')
  await dialog.getByLabel('主题名').fill('第一次就选好')
  await expect(dialog.getByTestId('create-missing')).toHaveCount(0)
  await dialog.getByRole('button', { name: '创建' }).click()
  await expect(page).toHaveURL(/\/projects\/\d+\/material$/)
  const created = await workbench.api<Project[]>('GET', '/api/projects')
  expect(created.map((p) => [p.topic_name, p.template])).toEqual([['第一次就选好', CHANNEL]])
})

// A newcomer on an empty home: the guide says what is missing, keys go in on the settings page and
// are tried there, and the first video follows, every click and key press counted.
test('from an empty home to a first video, guided', async ({ browser, workbench }) => {
  test.setTimeout(600_000)
  const started = Date.now()
  const keys: Record<string, string> = { ...workbench.sim.variables, VOLC_TTS_ACTION: '3', VOLC_TTS_RANDOM_ORDER: 'false', COVER_DURATION: '2' }
  writeFileSync(join(workbench.home, '.env'), Object.entries(keys).map(([k, v]) => `${k}=${v}`).join('\n') + '\n')
  await workbench.sim.addFault({ service: 'apiyi_models', kind: 'key_rejected', key: 'sk-typo' })

  const context = await browser.newContext({ baseURL: workbench.url, viewport: { width: 1280, height: 720 } })
  const page = await context.newPage()
  const problems = recordPageProblems(page)
  let clicks = 0
  let presses = 0
  const click = async (target: Locator) => {
    clicks++
    await target.click()
  }
  const type = async (target: Locator, text: string) => {
    clicks++ // into the field
    presses += [...text].length
    await target.fill(text)
  }

  await page.goto('/')
  const guide = page.getByTestId('setup-guide')
  for (const service of ['chat', 'speech', 'recognition', 'image'])
    await expect(guide.locator(`[data-service="${service}"] .state`)).toHaveText('未填')
  await snap(page, 'first-run-guide')
  await page.setViewportSize({ width: 1920, height: 1080 })
  await snap(page, 'first-run-guide-1080')
  await page.setViewportSize({ width: 1280, height: 720 })

  await click(guide.locator('[data-service="chat"]').getByRole('link', { name: '去设置' }))
  await expect(page).toHaveURL(/\/config\?group=deepseek$/)
  await type(page.getByLabel('DeepSeek API 密钥'), 'sk-first-run')
  await type(page.getByLabel('豆包 TTS APP Key'), 'demo-app')
  await type(page.getByLabel('豆包 TTS Access Key'), 'demo-access')
  await click(page.locator('[data-setting="IMAGE_PROVIDER"] .el-select'))
  await click(page.getByRole('option', { name: /API易/ }))
  await type(page.getByLabel('API易 API 密钥'), 'sk-typo')
  await click(page.getByRole('button', { name: '保存设置' }))
  await expect(page.getByText(/已保存 \d+ 项设置/)).toBeVisible()

  const testButton = (group: string) => page.locator(`[data-group="${group}"]`).getByRole('button', { name: '测试连接' })
  await click(testButton('deepseek'))
  await expect(page.getByTestId('test-result-deepseek')).toHaveText(/^可用（余额 .+）$/)
  // Speech has no free call: the cost is said and agreed to first.
  await click(testButton('volc_tts'))
  const costly = page.locator('.el-message-box')
  await expect(costly).toContainText('按语音合成的用量计费')
  await click(costly.getByRole('button', { name: '测试' }))
  await expect(page.getByTestId('test-result-volc_tts')).toHaveText('可用', { timeout: 30_000 })
  await click(testButton('apiyi_image'))
  const refused = page.getByTestId('test-result-apiyi_image')
  await expect(refused).toHaveClass(/bad/)
  await expect(refused).not.toHaveText(/sk-typo/)
  await page.locator('[data-group="apiyi_image"]').scrollIntoViewIfNeeded()
  await snap(page, 'first-run-key-refused')
  // Tried as typed, before saving.
  await type(page.getByLabel('API易 API 密钥'), 'sk-apiyi-first-run')
  await click(testButton('apiyi_image'))
  await expect(page.getByTestId('test-result-apiyi_image')).toHaveText('可用')
  await click(page.getByRole('button', { name: '保存设置' }))
  await expect(page.getByText(/已保存 1 项设置/)).toBeVisible()
  await snap(page, 'first-run-keys-work')

  await click(page.getByRole('link', { name: '工作台' }))
  await expect(page.locator(`[data-channel="${CHANNEL}"]`)).toBeVisible()
  await expect(guide).toHaveCount(0)
  await expect(page.getByRole('button', { name: '服务设置指引' })).toBeVisible()

  await click(page.locator(`[data-channel="${CHANNEL}"]`).getByRole('button', { name: '在此频道新建' }))
  const dialog = page.getByRole('dialog', { name: '新建主题' })
  await expect(dialog.locator('.el-select')).toContainText(CHANNEL)
  await type(dialog.getByLabel('主题名'), '灯塔')
  await type(dialog.getByLabel('素材'), '一座海边灯塔亮了一百零三年，守塔人每天清晨和海浪问好。')
  await click(dialog.getByRole('button', { name: '创建' }))
  await expect(page).toHaveURL(/\/projects\/\d+\/content$/)

  await workbench.sim.scriptChat([{ content: LIGHTHOUSE_SCRIPT }, { content: JSON.stringify({ changed: false, issues: [], content_md: '' }) }])
  await click(page.getByRole('button', { name: '生成文案' }))
  await expect(page.getByText('文案已生成')).toBeVisible({ timeout: 60_000 })
  await click(page.getByRole('tab', { name: '制作' }))
  await click(page.getByRole('button', { name: '开始制作' }))
  await expect(step(page, 'video')).toHaveAttribute('data-state', 'done', { timeout: 300_000 })
  await expect(page.getByTestId('outcome')).toContainText('制作完成')
  await snap(page, 'first-run-video-done')
  expect(workbench.releaseVideo(CHANNEL, '灯塔')).not.toBeNull()

  const seconds = Math.round((Date.now() - started) / 1000)
  mkdirSync(SCREENSHOTS, { recursive: true })
  appendFileSync(
    join(SCREENSHOTS, 'metrics.txt'),
    `first run, empty home to a finished video: ${clicks} clicks, ${presses} key presses, ${seconds} s\n`,
  )
  expect(problems).toEqual([])
  await context.close()
})

test('a production stopped by a missing key shows where it stopped and leads to the key', async ({ page, workbench }) => {
  const project = await workbench.api<Project>('POST', '/api/projects', {
    topic_name: '缺密钥',
    template: CHANNEL,
    brief: '一座海边灯塔亮了一百零三年。',
  })
  await page.goto(`/projects/${project.id}/production`)
  await page.getByRole('button', { name: '开始制作' }).click()
  await expect(step(page, 'content')).toHaveAttribute('data-state', 'failed', { timeout: 60_000 })
  const outcome = page.getByTestId('outcome')
  await expect(outcome).toContainText('未配置 DEEPSEEK_API_KEY')
  await expect(outcome).not.toContainText('process exited')
  for (const key of ['audio', 'video']) await expect(step(page, key)).toHaveAttribute('data-state', 'waiting')
  await snap(page, 'production-missing-key')
  await page.getByTestId('fix-setting').click()
  await expect(page).toHaveURL(/\/config\?key=DEEPSEEK_API_KEY$/)
  await expect(page.getByLabel('DeepSeek API 密钥')).toBeFocused()
})

test('an image dropped on a slot is uploaded there', async ({ page, workbench }) => {
  const project = await createTopic(workbench, '灯塔')
  await page.goto(`/projects/${project.id}/material`)
  const slot = page.locator('[data-slot="l"]')
  await expect(slot).toContainText('拖入文件或点击选择')
  // A drop of a real PNG (one red pixel) carried by a DataTransfer, as a file manager would.
  const transfer = await page.evaluateHandle(async () => {
    const png = Uint8Array.from(
      atob(
        'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==',
      ),
      (c) => c.charCodeAt(0),
    )
    const dt = new DataTransfer()
    dt.items.add(new File([png], '我的封面.PNG', { type: 'image/png' }))
    return dt
  })
  for (const type of ['dragenter', 'dragover', 'drop']) await slot.dispatchEvent(type, { dataTransfer: transfer })
  await expect(page.getByText('已上传到「4:3 横屏封面」')).toBeVisible()
  await expect(slot.locator('img')).toBeVisible()
  const files = await workbench.api<{ outputs: Array<{ relative_path: string }> }>(
    'GET',
    `/api/projects/${project.id}/files`,
  )
  expect(files.outputs.map((f) => f.relative_path)).toContain('发布/4比3横屏封面.png')
  await snap(page, '15-material-uploaded')

  // A topic with no script and no products yet says so on its other tabs.
  await page.getByRole('tab', { name: '制作' }).click()
  await expect(page.getByText('这个主题还没有文案')).toBeVisible()
  await expect(page.getByText('还没有制作过')).toBeVisible()
  await snap(page, '16-production-empty')
  await page.getByRole('tab', { name: '成品' }).click()
  await expect(page.getByText('还没有成片')).toBeVisible()
  await expect(page.locator('.cover img')).toHaveCount(1)
  await snap(page, '17-results-empty')
})

// The chat model's turns of one generation: a web search and a page that cannot be read, the
// script, then the review's verdict.
function generationReplies(wb: Workbench) {
  const missingPage = `http://127.0.0.1:${wb.sim.port}/pages/gone`
  return [
    {
      tool_calls: [
        { name: 'web_search', arguments: { query: '海边灯塔 守塔人' } },
        { name: 'read_url', arguments: { url: missingPage } },
      ],
    },
    { content: LIGHTHOUSE_SCRIPT },
    { content: JSON.stringify({ changed: false, issues: [], content_md: '' }) },
  ]
}

function genStage(page: Page, key: string) {
  return page.locator(`[data-stage="${key}"]`)
}

async function topicWithMaterial(wb: Workbench, name: string): Promise<Project> {
  const project = await wb.api<Project>('POST', '/api/projects', {
    topic_name: name,
    template: CHANNEL,
    brief: '一座海边灯塔亮了一百零三年，守塔人每天清晨和海浪问好。',
  })
  wb.setSettings({ DEEPSEEK_API_KEY: 'sk-e2e', TAVILY_API_KEY: 'tvly-e2e' })
  return project
}

test('material becomes a researched script that goes into production', async ({ page, workbench }) => {
  const project = await topicWithMaterial(workbench, '灯塔')

  // Material without a script: production offers to write the script first.
  await page.goto(`/projects/${project.id}/production`)
  await expect(page.getByTestId('no-script')).toContainText('这个主题还没有文案')
  await expect(page.getByRole('checkbox', { name: '文案' })).toBeChecked()
  await snap(page, '18-production-from-material')

  await page.getByRole('tab', { name: '文案' }).click()
  await expect(page.getByLabel('生成素材')).toHaveValue(/灯塔亮了一百零三年/)
  await workbench.sim.scriptChat(generationReplies(workbench))
  // Each model turn takes a moment, as a real one does, so the stages can be watched.
  await workbench.sim.addFault({ service: 'chat', kind: 'slow', delay_ms: 2500, times: 3 })
  await page.getByRole('button', { name: '生成文案' }).click()
  await expect(genStage(page, 'think')).toHaveAttribute('data-state', 'running')
  await expect(page.getByRole('button', { name: '停止' })).toBeVisible()
  await expect(page.getByTestId('gen-progress')).toContainText('正在生成')
  await snap(page, '19-generating')
  await expect(genStage(page, 'search')).toHaveAttribute('data-state', 'done', { timeout: 30_000 })
  await expect(genStage(page, 'review')).toHaveAttribute('data-state', 'running', { timeout: 30_000 })
  // The unreadable page is reported while the generation goes on.
  await expect(page.getByTestId('search-notices')).toContainText('读取链接')
  await expect(page.getByTestId('search-notices')).toContainText('/pages/gone')
  await snap(page, '20-generating-review')

  await expect(page.getByText('文案已生成')).toBeVisible({ timeout: 30_000 })
  await expect(page.getByLabel('文案内容')).toHaveValue(/# 灯塔守望者/)
  await expect(page.getByRole('button', { name: '生成文案' })).toBeVisible()
  await expect(page.getByTestId('gen-progress')).toContainText('上次生成已完成')
  for (const key of ['think', 'search', 'review']) await expect(genStage(page, key)).toHaveAttribute('data-state', 'done')
  await expect(genStage(page, 'write')).toHaveAttribute('data-state', 'skipped')
  await expect(page.getByTestId('review')).toContainText('终审通过')
  await expect(page.locator('.counts .count').nth(0)).toContainText('5')
  const references = page.getByTestId('references')
  await expect(references).toContainText('海边灯塔 守塔人')
  await snap(page, '21-generated')

  // A reference's whole text on demand.
  await references.getByRole('button', { name: /查看全文/ }).first().click()
  const reading = page.getByRole('dialog')
  await expect(reading).toContainText(/共 \d+ 字/)
  await expect(reading.locator('.ref-body')).toContainText('海边灯塔 守塔人')
  await snap(page, '22-reference-text')
  await page.keyboard.press('Escape')

  // The generated script goes into production like a written one.
  await page.getByRole('tab', { name: '制作' }).click()
  await expect(page.getByRole('checkbox', { name: '文案' })).toHaveCount(0)
  await onlyImages(page)
  await page.getByRole('button', { name: '开始制作' }).click()
  await expect(step(page, 'images')).toHaveAttribute('data-state', 'done', { timeout: 120_000 })
  await expect(page.getByTestId('outcome')).toContainText('制作完成')
  await expect(page.getByTestId('image-count')).toContainText('2 / 2 张')
  await snap(page, '23-production-of-generated')
})

test('a generation can be stopped, and its failures are explained', async ({ page, workbench }) => {
  const project = await topicWithMaterial(workbench, '灯塔')
  allowConsole(page, /status of (499|502)|^response: (499|502) POST .*\/content\/generate$/)
  // The stop takes effect once the model's reply is in, so that reply is used up.
  await workbench.sim.scriptChat([{ content: LIGHTHOUSE_SCRIPT }])
  await workbench.sim.addFault({ service: 'chat', kind: 'slow', delay_ms: 4000, times: 1 })
  await page.goto(`/projects/${project.id}/content`)
  await page.getByRole('button', { name: '生成文案' }).click()
  await expect(genStage(page, 'think')).toHaveAttribute('data-state', 'running')

  // The generation outlives the page: a reload finds it running and follows it.
  await page.reload()
  await expect(genStage(page, 'think')).toHaveAttribute('data-state', 'running')
  await page.getByRole('button', { name: '停止' }).click()
  await snap(page, '24-generation-stop-confirm')
  await page.getByRole('dialog', { name: '停止生成' }).getByRole('button', { name: '停止生成' }).click()
  await expect(page.getByTestId('gen-progress')).toContainText('上次生成已被停止', { timeout: 30_000 })
  await expect(page.getByLabel('文案内容')).toHaveValue('')

  // The chat service refuses the key: the message says so in Chinese.
  await workbench.sim.scriptChat([{ status: 401, error: 'Authentication Fails' }])
  await page.getByRole('button', { name: '生成文案' }).click()
  const failure = page.getByRole('dialog', { name: '生成文案失败' })
  await expect(failure).toContainText('写作模型或检索服务出错')
  await expect(failure).toContainText('DEEPSEEK_API_KEY')
  await snap(page, '25-generation-failed')
  await failure.getByRole('button', { name: '知道了' }).click()
  await expect(page.getByTestId('gen-progress')).toContainText('上次生成失败')
})

test('a channel made in the browser gets its prompt and takes a topic', async ({ page, workbench }) => {
  await page.goto('/')
  await page.getByRole('link', { name: '频道' }).click()
  await expect(page).toHaveURL(/\/channels/)
  // A fresh home has only the built-in channels: they are marked and open read-only.
  const builtin = page.locator(`[data-channel-item="${CHANNEL}"]`)
  await expect(builtin.getByText('体验频道 · 只读')).toBeVisible()
  await builtin.click()
  await expect(page.getByText('体验频道只读：这里只能调整声音设置')).toBeVisible()
  await expect(page.getByRole('button', { name: '保存声音设置' })).toBeVisible()
  await snap(page, '26-channels-builtin')

  await page.getByRole('button', { name: '新建频道' }).click()
  const dialog = page.getByRole('dialog', { name: '新建频道' })
  await dialog.getByLabel('频道名').fill('坏/名字')
  await expect(dialog.getByText('频道名不能包含 / \\ .. 或换行')).toBeVisible()
  await snap(page, '27-channel-create-refused')
  await dialog.getByLabel('频道名').fill('青简人物志')
  await dialog.locator('.el-select').click()
  await page.getByRole('option', { name: `${CHANNEL}（体验频道）` }).click()
  await dialog.getByRole('button', { name: '创建' }).click()
  await expect(dialog).toBeHidden()

  // The new channel opens on its prompt, copied from the built-in one, and is editable.
  const editor = page.getByLabel('提示词内容')
  await expect(editor).toBeEditable()
  const prompt = '# 青简人物志\n\n用两个人聊天的方式讲历史人物，开头先抛一个反常识的问题。'
  await editor.fill(prompt)
  await expect(page.getByText('未保存')).toBeVisible()
  await page.getByRole('button', { name: '保存', exact: true }).click()
  await expect(page.getByText('频道已保存')).toBeVisible()
  await snap(page, '28-channel-prompt')
  expect(readFileSync(join(workbench.home, '模板文件', '青简人物志', 'prompt.md'), 'utf8')).toBe(prompt + '\n')

  await page.getByRole('tab', { name: '声音' }).click()
  await page.locator('.el-select', { has: page.getByLabel('发音模式') }).click()
  await page.getByRole('option', { name: '单人讲述' }).click()
  await snap(page, '29-channel-voice')

  // The workbench offers the new channel for a topic at once.
  await page.getByRole('link', { name: '工作台' }).click()
  await page.getByRole('button', { name: '新建主题' }).click()
  const topic = page.getByRole('dialog', { name: '新建主题' })
  await topic.getByLabel('主题名').fill('苏轼的三次贬谪')
  await topic.locator('.el-select').click()
  await page.getByRole('option', { name: /青简人物志/ }).click()
  await topic.getByRole('button', { name: '创建' }).click()
  await expect(page).toHaveURL(/\/projects\/\d+\/material$/)
  const projects = await workbench.api<{ topic_name: string; template: string }[]>('GET', '/api/projects')
  expect(projects.map((p) => [p.topic_name, p.template])).toContainEqual(['苏轼的三次贬谪', '青简人物志'])
})

test('a setting changed on the settings page is saved and its key stays masked', async ({ page, workbench }) => {
  await page.goto('/')
  await page.getByRole('link', { name: '设置' }).click()
  await expect(page).toHaveURL(/\/config$/)
  // Groups in the table's order, each field with its help text; the products folder with its space.
  const groups = page.locator('[data-group]')
  await expect(groups.first()).toHaveAttribute('data-group', 'data')
  await expect(groups.nth(1)).toHaveAttribute('data-group', 'deepseek')
  await expect(groups.last()).toHaveAttribute('data-group', 'batch')
  await expect(page.getByTestId('products-dir')).toHaveText(join(workbench.home, '产物'))
  await expect(page.getByTestId('free-space')).not.toHaveText('0 B')
  await expect(page.getByText('用于豆包 Seedream 文生图，必填')).toBeVisible()
  await snap(page, '30-settings')

  // A new key is typed hidden, can be shown on request, and after saving only its end is shown.
  const key = 'ark-journey-secret-7788'
  const field = page.getByLabel('火山方舟 API 密钥')
  await field.fill(key)
  await expect(field).toHaveAttribute('type', 'password')
  const row = page.locator('[data-setting="ARK_API_KEY"]')
  await row.locator('.el-input__password').click()
  await expect(field).toHaveAttribute('type', 'text')
  await expect(page.getByText('1 项未保存')).toBeVisible()

  // A choice: the cover stays longer.
  const cover = page.locator('[data-setting="COVER_DURATION"]')
  await cover.locator('.el-select').click()
  await page.getByRole('option', { name: '14 秒（开场充裕，适合长口播）' }).click()
  await expect(page.getByText('2 项未保存')).toBeVisible()
  await page.getByRole('button', { name: '保存设置' }).click()
  await expect(page.getByText('已保存 2 项设置')).toBeVisible()

  await expect(row.getByTestId('masked')).toHaveText('已填写 ...7788')
  await expect(field).toHaveValue('')
  await row.scrollIntoViewIfNeeded()
  await snap(page, '31-settings-saved')
  const env = readFileSync(join(workbench.home, '.env'), 'utf8')
  expect(env).toContain(`ARK_API_KEY=${key}\n`)
  expect(env).toContain('COVER_DURATION=14\n')

  // After a reload the page has only the masked form, never the key.
  await page.reload()
  await expect(row.getByTestId('masked')).toHaveText('已填写 ...7788')
  expect(await page.content()).not.toContain(key)
  const answer = await workbench.api<{ status: Record<string, unknown> }>('GET', '/api/settings/secrets')
  expect(JSON.stringify(answer)).not.toContain(key)
  await expect(page.locator('[data-setting="COVER_DURATION"] .el-select')).toContainText('14 秒')
})
