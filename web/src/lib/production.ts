// Production progress derived from the pipeline's own lines: the stage markers, the image and
// cover counters and the encoder's progress. The server relays the lines unchanged, so all of the
// reading happens here.

export type StepKey = 'content' | 'audio' | 'subtitles' | 'images' | 'covers' | 'video' | 'article' | 'article_rewrite' | 'article_review'
export type StepState = 'waiting' | 'running' | 'done' | 'failed' | 'stopped' | 'skipped'
export type ChannelMode = 'video' | 'article'

export const FULL_STEPS: Record<ChannelMode, StepKey[]> = {
  video: ['audio', 'subtitles', 'images', 'covers', 'video'],
  article: ['images', 'covers', 'article'],
}

// 一键转图文 of a finished video topic: a run of its own, whichever the channel's steps are.
export const CONVERSION_STEPS: StepKey[] = ['article_rewrite', 'article_review', 'article']

export function isConversion(requested: string[] | null): boolean {
  return !!requested && (requested.includes('article_rewrite') || requested.includes('article_review'))
}

export function stepLabel(key: StepKey, mode: ChannelMode): string {
  if (key === 'content') return '文案'
  if (key === 'article_rewrite') return '改写成文'
  if (key === 'article_review') return '质量检查'
  if (mode === 'article') {
    if (key === 'images') return '配图'
    if (key === 'covers') return '头图'
  }
  return { content: '文案', audio: '配音', subtitles: '字幕', images: '场景图', covers: '封面', video: '视频', article: '图文排版' }[key]
}

// What the production tab offers to run: the channel's steps, led by writing the script from
// the material when the topic has material but no script yet.
export type ChoosableStep = StepKey | 'content'

export function offeredSteps(mode: ChannelMode, hasScript: boolean, hasMaterial: boolean): ChoosableStep[] {
  return !hasScript && hasMaterial ? ['content', ...FULL_STEPS[mode]] : [...FULL_STEPS[mode]]
}

export function choosableLabel(key: ChoosableStep, mode: ChannelMode): string {
  return stepLabel(key, mode)
}

// The steps to ask the server for, in the pipeline's order. "full" stands for the channel's whole
// list but drops "content", so a chosen script step is always named with the others.
export function requestedFor(chosen: ChoosableStep[], offered: ChoosableStep[], mode: ChannelMode): string[] {
  const picked = offered.filter((k) => chosen.includes(k))
  const whole = FULL_STEPS[mode].every((k) => picked.includes(k))
  if (whole && !picked.includes('content')) return ['full']
  return picked
}

export interface StepProgress {
  key: StepKey
  state: StepState
  detail: string // the start line's description, or the failure message
  startedAt: number | null // client clock (ms) when the start line arrived
  finishedAt: number | null
}

export interface Counter {
  done: number
  total: number
  failed: number
}

export interface EncodeProgress {
  seconds: number // position the encoder reached
  total: number | null // length of the video being made
  percent: number | null
}

export interface ProductionProgress {
  steps: StepProgress[]
  images: Counter | null
  covers: Counter | null
  encode: EncodeProgress | null
  videoReused: boolean // the video was up to date and not encoded again
  errors: string[] // error lines with their hints, newest last
  inErrorBlock: boolean
  stopNotes: string[] // what a cancel removed, as the runner reported it
  inRemovedList: boolean
}

// The job's requested steps ("full" or names) against the channel's step bar.
export function selectedSteps(requested: string[] | null, mode: ChannelMode): Set<StepKey> {
  const full = FULL_STEPS[mode]
  if (!requested || requested.length === 0 || requested.includes('full')) return new Set(full)
  return new Set(full.filter((k) => requested.includes(k)))
}

function waitingStep(key: StepKey, state: StepState = 'waiting'): StepProgress {
  return { key, state, detail: '', startedAt: null, finishedAt: null }
}

export function createProgress(mode: ChannelMode, requested: string[] | null): ProductionProgress {
  // The conversion runs all of its steps whatever was named.
  const conversion = isConversion(requested)
  const selected = conversion ? new Set(CONVERSION_STEPS) : selectedSteps(requested, mode)
  const steps = (conversion ? CONVERSION_STEPS : FULL_STEPS[mode]).map((key) =>
    waitingStep(key, selected.has(key) ? 'waiting' : 'skipped'),
  )
  if (!conversion && requested?.includes('content')) steps.unshift(waitingStep('content'))
  return {
    steps,
    images: null,
    covers: null,
    encode: null,
    videoReused: false,
    errors: [],
    inErrorBlock: false,
    stopNotes: [],
    inRemovedList: false,
  }
}

// A relayed chunk may hold several lines; the encoder separates its progress lines with
// carriage returns.
export function splitLines(chunk: string): string[] {
  const lines = chunk.split(/\r\n|\n|\r/)
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop()
  return lines
}

const STAGE_START = /^\[([a-z_]+)\] 阶段开始 · (.*)$/
const STAGE_DONE = /^\[([a-z_]+)\] 阶段完成/
const STAGE_FAILED = /^\[([a-z_]+)\] 阶段失败 · (.*)$/
const IMAGE_STARTED = /^\[images\] \(开始 (\d+)\/(\d+)\)/
const IMAGE_PROGRESS = /^\[images\] 进度 (\d+)\/(\d+) (✓|✗)(?:.*累计失败 (\d+) 张)?/
const COVER_PROGRESS = /^\[covers\] 进度 (\d+)\/(\d+) (✓|✗)/
const ENCODER_PROGRESS = /^frame=.*\btime=(-?)(\d+):(\d+):(\d+(?:\.\d+)?)/
const VIDEO_TOTAL = /总时长 (\d+(?:\.\d+)?)s/
const AUDIO_LENGTH = /^音频时长: (\d+(?:\.\d+)?) 秒/
// The conversion announces its phases with plain tagged lines instead of stage markers, one
// after the other, and ends with its framed summary.
const CONVERSION_PHASE = /^\[(article_rewrite|article_review|article)\] (.*)$/
const CONVERSION_REPAIR = /^第 \d+ 版存在 .*进行第 \d+ 次自动返修/
const CONVERSION_DONE = '一键转图文完成!'
const ERROR_LINE = /⛔|^运行失败: |阶段失败 · /
// The runner's own lines: the summary keeps the reason and leaves the English to the full log.
const RUNNER_FAILED = /^job failed: [a-z_]+: (.*)$/
const EXIT_STATUS = /^process exited with code (-?\d+)$/

const MAX_ERRORS = 12

function step(p: ProductionProgress, key: string): StepProgress | undefined {
  return p.steps.find((s) => s.key === key)
}

function encodePercent(e: EncodeProgress): number | null {
  if (e.total === null || e.total <= 0) return null
  return Math.max(0, Math.min(100, Math.floor((e.seconds / e.total) * 100)))
}

function noteError(p: ProductionProgress, line: string) {
  p.errors.push(line)
  if (p.errors.length > MAX_ERRORS) p.errors.splice(0, p.errors.length - MAX_ERRORS)
}

// Applies one line (without its line end) received at `now` (ms).
export function applyLine(p: ProductionProgress, raw: string, now: number): void {
  const line = raw.trim()
  if (line === '') {
    p.inErrorBlock = false
    p.inRemovedList = false
    return
  }
  if (line.startsWith('⏹')) {
    // "⏹ 收到停止请求…" and "⏹ 任务已停止" are said by the outcome itself.
    if (line.startsWith('⏹ 已删除') || line.startsWith('⏹ 本次任务')) p.stopNotes.push(line)
    p.inRemovedList = line.startsWith('⏹ 已删除')
    return
  }
  if (p.inRemovedList && line.startsWith('- ')) {
    p.stopNotes.push(line)
    return
  }
  p.inRemovedList = false
  // The hints printed under a stop ("  请…", "  失败清单：…") belong to it.
  if (p.inErrorBlock && /^\s/.test(raw) && !ERROR_LINE.test(line)) {
    noteError(p, line)
    return
  }
  p.inErrorBlock = false

  let m: RegExpExecArray | null
  if ((m = STAGE_START.exec(line))) {
    // A script written because the topic had only material: its card leads the bar.
    if (m[1] === 'content' && !step(p, 'content')) p.steps.unshift(waitingStep('content'))
    const s = step(p, m[1]!)
    if (s) {
      s.state = 'running'
      s.detail = m[2]!.trim()
      s.startedAt = now
      s.finishedAt = null
      if (s.key === 'video') {
        p.encode = null
        p.videoReused = false
      }
    }
    return
  }
  if ((m = STAGE_DONE.exec(line))) {
    const s = step(p, m[1]!)
    if (s) {
      s.state = 'done'
      s.finishedAt = now
    }
    return
  }
  if ((m = STAGE_FAILED.exec(line))) {
    const s = step(p, m[1]!)
    if (s) {
      s.state = 'failed'
      s.detail = m[2]!.trim()
      s.finishedAt = now
    }
    noteError(p, line)
    return
  }
  if (step(p, 'article_rewrite') && applyConversionLine(p, line, now)) return
  if ((m = IMAGE_STARTED.exec(line))) {
    const total = Number(m[2])
    p.images = p.images ? { ...p.images, total } : { done: 0, total, failed: 0 }
    return
  }
  if ((m = IMAGE_PROGRESS.exec(line))) {
    const failed = m[4] !== undefined ? Number(m[4]) : (p.images?.failed ?? 0)
    p.images = { done: Number(m[1]), total: Number(m[2]), failed }
    return
  }
  if ((m = COVER_PROGRESS.exec(line))) {
    const failed = (p.covers?.failed ?? 0) + (m[3] === '✗' ? 1 : 0)
    p.covers = { done: Number(m[1]), total: Number(m[2]), failed }
    return
  }
  if ((m = ENCODER_PROGRESS.exec(line))) {
    // ffmpeg prints a negative time before the first frame is out.
    const seconds = m[1] === '-' ? 0 : Number(m[2]) * 3600 + Number(m[3]) * 60 + Number(m[4])
    const e: EncodeProgress = { seconds, total: p.encode?.total ?? null, percent: null }
    e.percent = encodePercent(e)
    p.encode = e
    return
  }
  if ((m = VIDEO_TOTAL.exec(line))) {
    p.encode = { seconds: p.encode?.seconds ?? 0, total: Number(m[1]), percent: null }
    p.encode.percent = encodePercent(p.encode)
    return
  }
  if ((m = AUDIO_LENGTH.exec(line))) {
    // Only until the timeline gives the video's own length.
    if (!p.encode || p.encode.total === null)
      p.encode = { seconds: p.encode?.seconds ?? 0, total: Number(m[1]), percent: null }
    return
  }
  if (line.startsWith('视频已存在且新于全部源文件')) {
    p.videoReused = true
    return
  }
  if ((m = RUNNER_FAILED.exec(line))) {
    noteError(p, m[1]!)
    return
  }
  if ((m = EXIT_STATUS.exec(line))) {
    if (p.errors.length === 0) noteError(p, `制作进程异常退出（退出码 ${m[1]}），详情见完整日志`)
    return
  }
  if (ERROR_LINE.test(line)) {
    noteError(p, line)
    p.inErrorBlock = line.includes('⛔')
  }
}

function applyConversionLine(p: ProductionProgress, line: string, now: number): boolean {
  const phase = CONVERSION_PHASE.exec(line)
  if (phase) {
    const s = step(p, phase[1]!)!
    for (const before of p.steps) {
      if (before === s) break
      if (before.state === 'running' || before.state === 'waiting') {
        before.state = 'done'
        before.finishedAt = now
      }
    }
    s.state = 'running'
    s.detail = phase[2]!.replace(/\s*\.\.\.$/, '').trim()
    s.startedAt = now
    s.finishedAt = null
    return true
  }
  const review = step(p, 'article_review')!
  if (review.state === 'running' && CONVERSION_REPAIR.test(line)) {
    review.detail = line
    return true
  }
  if (line === CONVERSION_DONE) {
    for (const s of p.steps) {
      if (s.state !== 'running') continue
      s.state = 'done'
      s.finishedAt = now
    }
    return true
  }
  return false
}

export function applyChunk(p: ProductionProgress, chunk: string, now: number): void {
  for (const line of splitLines(chunk)) applyLine(p, line, now)
}

export type JobOutcome = 'succeeded' | 'failed' | 'cancelled'

// The end of the job settles the steps that were still open.
export function finishProgress(p: ProductionProgress, outcome: JobOutcome, now: number): void {
  for (const s of p.steps) {
    if (s.state !== 'running') continue
    s.state = outcome === 'cancelled' ? 'stopped' : outcome === 'failed' ? 'failed' : 'done'
    s.finishedAt = now
  }
  if (outcome === 'succeeded' && p.encode && p.encode.total !== null) {
    p.encode = { ...p.encode, seconds: p.encode.total, percent: 100 }
  }
}
