import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from '@playwright/test'
import { expect, SCREENSHOTS, snap, test, type Workbench } from './workbench'

const CHANNEL = '双人讲故事'
const TOPIC = '青蒿素'

// A script with a name and years, read as written: the recogniser below hears both wrongly.
const SCRIPT = `# 青蒿素的故事

## Meta
- 时长: 1分钟
- 推荐发布标题: 屠呦呦和青蒿素

## 对话脚本
【男】1969年，屠呦呦接下了一项秘密任务。
【女】她要找的是对付疟疾的药吗？
【男】对，她翻遍古籍，最后在葛洪的书里找到了答案。
【女】2015年，屠呦呦因此获得了诺贝尔奖。

## 图片提示词
### 横屏封面图
实验室里的研究者，标题「青蒿素的故事」
### 竖屏封面图
青蒿特写，竖版，标题「青蒿素的故事」
### 场景图
1. 翻阅古籍的研究者
2. 实验室里的青蒿
`

interface Cue {
  start_ms: number
  end_ms: number
  text: string
}

function probeDuration(file: string): number {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file])
  return Number(out.toString().trim())
}

// One frame of the video as a PNG, kept beside the screenshots to be looked at.
function grabFrame(video: string, seconds: number, name: string): Buffer {
  mkdirSync(SCREENSHOTS, { recursive: true })
  const out = join(SCREENSHOTS, `${name}.png`)
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-ss', seconds.toFixed(3), '-i', video, '-frames:v', '1', out])
  return readFileSync(out)
}

async function produce(wb: Workbench): Promise<number> {
  const project = await wb.api<{ id: number }>('POST', '/api/projects', { topic_name: TOPIC, template: CHANNEL, brief: '' })
  await wb.api('POST', `/api/projects/${project.id}/content`, { content: SCRIPT })
  await wb.api('POST', `/api/projects/${project.id}/jobs`, { steps: ['full'] })
  await expect
    .poll(async () => (await wb.api<{ job: { status: string } }>('GET', `/api/projects/${project.id}/jobs/latest`)).job.status, {
      timeout: 300_000,
      intervals: [1000],
    })
    .toBe('succeeded')
  return project.id
}

function step(page: Page, key: string) {
  return page.getByTestId('remake-progress').locator(`[data-step="${key}"]`)
}

test('misheard subtitles are corrected from the script, edited by hand, and only the video is remade', async ({
  page,
  workbench,
}) => {
  test.setTimeout(600_000)
  await workbench.sim.addFault({ service: 'asr', kind: 'mishear', swap: { 屠呦呦: '涂悠悠', 葛洪: '隔洪' }, numbers: true })
  const id = await produce(workbench)
  const heard = await workbench.api<{ cues: Cue[] }>('GET', `/api/projects/${id}/subtitles`)
  expect(heard.cues.map((c) => c.text).join('')).toContain('涂悠悠')

  await page.setViewportSize({ width: 1280, height: 720 })
  await page.goto(`/projects/${id}/results`)
  const editor = page.getByTestId('subtitle-editor')
  await expect(editor.getByTestId('cue')).toHaveCount(heard.cues.length)
  await editor.scrollIntoViewIfNeeded()
  await snap(page, 'subtitles-01-heard')

  // The proposal: the name and the years back as the script writes them.
  await editor.getByRole('button', { name: '按文案校正字幕' }).click()
  const proposal = editor.getByTestId('correction-proposal')
  await expect(proposal.getByTestId('correction').first()).toBeVisible()
  await expect(proposal).toContainText('屠呦呦')
  await expect(proposal).toContainText('1969年')
  await snap(page, 'subtitles-02-proposal')
  await proposal.getByRole('button', { name: '全部采用' }).click()
  await expect(page.getByText(/已采用 \d+ 条校正/)).toBeVisible()
  const texts = await editor.getByRole('textbox', { name: /条文字$/ }).evaluateAll((inputs) =>
    inputs.map((i) => (i as HTMLInputElement).value),
  )
  expect(texts.join('')).not.toContain('涂悠悠')
  expect(texts.join('')).toContain('葛洪')

  // A hand edit, a bad time refused before saving, then undone.
  const first = editor.getByRole('textbox', { name: '第 1 条文字' })
  const edited = texts[0]!.replace('1969年', '1969年春天')
  await first.fill(edited)
  await first.press('Enter')
  const secondStart = editor.getByRole('textbox', { name: '第 2 条开始' })
  const goodStart = await secondStart.inputValue()
  await secondStart.fill('59:00')
  await secondStart.press('Enter')
  await expect(editor.getByTestId('cue-problem')).toContainText('超出音频时长')
  await expect(editor.locator('tr.fault')).toHaveCount(1)
  await snap(page, 'subtitles-03-bad-time')
  await editor.getByRole('button', { name: '撤销' }).click()
  await expect(secondStart).toHaveValue(goodStart)
  await expect(editor.getByTestId('cue-problem')).toHaveCount(0)

  // Split at the punctuation and joined again: four cues, then five, then four.
  const count = await editor.getByTestId('cue').count()
  await editor.getByTestId('cue').nth(2).getByRole('button', { name: '拆分' }).click()
  await expect(editor.getByTestId('cue')).toHaveCount(count + 1)
  const halves = await Promise.all(
    ['第 3 条文字', '第 4 条文字'].map((name) => editor.getByRole('textbox', { name }).inputValue()),
  )
  expect(halves.join('')).toBe(texts[2])
  expect(halves[0]!.endsWith('，')).toBe(true)
  await editor.getByTestId('cue').nth(2).getByRole('button', { name: '合并' }).click()
  await expect(editor.getByTestId('cue')).toHaveCount(count)
  await expect(editor.getByRole('textbox', { name: '第 3 条文字' })).toHaveValue(texts[2]!)

  // 播放 on a cue: the voice player jumps to where the cue starts.
  const third = await editor.getByRole('textbox', { name: '第 3 条开始' }).inputValue()
  await editor.getByTestId('cue').nth(2).getByRole('button', { name: '播放' }).click()
  const audio = page.locator('audio')
  await expect
    .poll(() => audio.evaluate((a: HTMLAudioElement) => a.currentTime))
    .toBeGreaterThanOrEqual(Number(third.split(':')[1]) - 0.01)
  await audio.evaluate((a: HTMLAudioElement) => a.pause())

  // Saved: the file holds the corrected words, and the video is older than them.
  await editor.getByRole('button', { name: '保存字幕' }).click()
  await expect(page.getByText(/字幕已保存，共 \d+ 条/)).toBeVisible()
  const saved = await workbench.api<{ cues: Cue[] }>('GET', `/api/projects/${id}/subtitles`)
  expect(saved.cues[0]!.text).toBe(edited)
  await expect(editor.getByTestId('remake-hint')).toContainText('视频还是按旧字幕合成的')

  // The remake runs the video step alone; nothing paid is asked for again.
  const video = workbench.releaseVideo(CHANNEL, TOPIC)!
  const before = join(workbench.home, 'before.mp4')
  copyFileSync(video, before)
  const paidBefore = (await workbench.sim.requests()).length
  await editor.getByTestId('remake-video').click()
  await expect(step(page, 'video')).toHaveAttribute('data-state', 'running', { timeout: 60_000 })
  for (const key of ['audio', 'subtitles', 'images', 'covers']) {
    await expect(step(page, key)).toHaveAttribute('data-state', 'skipped')
    await expect(step(page, key)).toContainText('沿用现有')
  }
  await snap(page, 'subtitles-04-remaking')
  await expect(step(page, 'video')).toHaveAttribute('data-state', 'done', { timeout: 300_000 })
  await expect(editor.getByTestId('remake-hint')).toContainText('视频已是最新字幕')
  await snap(page, 'subtitles-05-remade')
  expect((await workbench.sim.requests()).length).toBe(paidBefore)

  // The frame in the middle of the first cue shows its new words (look at the two grabs). The
  // video may open on a cover before the speech; the difference in length is where it starts.
  const offset = Math.max(0, probeDuration(video) - probeDuration(join(workbench.topicDir(CHANNEL, TOPIC), 'audio/podcast.mp3')))
  const at = offset + (saved.cues[0]!.start_ms + saved.cues[0]!.end_ms) / 2000
  const old = grabFrame(before, at, 'subtitles-06-frame-before')
  const remade = grabFrame(video, at, 'subtitles-07-frame-after')
  expect(remade.equals(old)).toBe(false)
})
