// Script generation as the page shows it: the four stages with the time spent in each, the
// search problems met on the way, and what went wrong in words a creator understands.

export type GenStageKey = 'think' | 'search' | 'write' | 'review'
export type GenStageState = 'waiting' | 'running' | 'done' | 'skipped'

export const GEN_STAGES: GenStageKey[] = ['think', 'search', 'write', 'review']

export const GEN_STAGE_LABEL: Record<GenStageKey, string> = {
  think: '思考',
  search: '检索',
  write: '撰写',
  review: '审稿',
}

export interface StageTime {
  key: string
  duration_ms: number
}

export interface GenStageView {
  key: GenStageKey
  label: string
  state: GenStageState
  ms: number // time spent in the stage so far, over all its visits
  visits: number
}

function isStage(key: string | undefined | null): key is GenStageKey {
  return !!key && (GEN_STAGES as string[]).includes(key)
}

// The stage strip. The model goes back and forth (think → search → think → …), so a stage
// sums all its visits. `current` is the running stage, null once the generation has ended;
// stages never reached are still waiting while it runs and skipped afterwards. Times are
// seconds since the epoch as the server sends them; `nowMs` is the browser's clock.
export function stageViews(
  completed: StageTime[],
  current: string | null,
  currentStartedAt: number | null,
  nowMs: number,
): GenStageView[] {
  const views = GEN_STAGES.map<GenStageView>((key) => ({
    key,
    label: GEN_STAGE_LABEL[key],
    state: current === null ? 'skipped' : 'waiting',
    ms: 0,
    visits: 0,
  }))
  const find = (key: string) => views.find((v) => v.key === key)
  for (const s of completed) {
    const v = find(isStage(s.key) ? s.key : 'think')!
    v.ms += Math.max(0, s.duration_ms)
    v.visits++
    v.state = 'done'
  }
  if (current !== null) {
    const v = find(isStage(current) ? current : 'think')!
    v.state = 'running'
    v.visits++
    if (currentStartedAt !== null) v.ms += Math.max(0, nowMs - currentStartedAt * 1000)
  }
  return views
}

export function noticeToolLabel(tool: string): string {
  if (tool === 'web_search') return '联网搜索'
  if (tool === 'read_url') return '读取链接'
  return tool
}

// The generate request's failure for the user. The server's own Chinese messages pass as they
// are; its English technical ones are said in Chinese.
export function generationErrorText(status: number, detail: string): string {
  if (status === 409 && /already being generated/i.test(detail))
    return '这个主题正在生成文案，请等它完成，或先点「停止」。'
  if (status === 404) return '找不到这个主题，它可能已被删除或移到回收站。'
  if (status === 0) return detail
  if (status === 502) return `写作模型或检索服务出错：${detail}`
  if (status >= 500 && (detail === '' || /^Internal Server Error$/i.test(detail)))
    return '生成文案时程序出错，请查看工作台日志后重试。'
  return detail
}

// The ending of the last generation as stored, for a page opened afterwards.
export function timingOutcome(status: string | undefined): { type: 'success' | 'warning' | 'error'; text: string } | null {
  if (status === 'success') return { type: 'success', text: '上次生成已完成' }
  if (status === 'cancelled') return { type: 'warning', text: '上次生成已被停止' }
  if (status === 'error') return { type: 'error', text: '上次生成失败' }
  return null
}
