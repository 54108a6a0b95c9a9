import { describe, expect, it } from 'vitest'
import {
  applyChunk,
  createProgress,
  finishProgress,
  offeredSteps,
  requestedFor,
  selectedSteps,
  splitLines,
  type ChannelMode,
  type JobOutcome,
  type StepState,
} from './production'

function states(log: string, opts: { mode?: ChannelMode; steps?: string[] | null; end?: JobOutcome } = {}) {
  const p = createProgress(opts.mode ?? 'video', opts.steps ?? ['full'])
  applyChunk(p, log, 1000)
  if (opts.end) finishProgress(p, opts.end, 2000)
  return { p, states: Object.fromEntries(p.steps.map((s) => [s.key, s.state])) as Record<string, StepState> }
}

describe('step states from stage lines', () => {
  const cases: Array<{
    name: string
    log: string
    steps?: string[] | null
    mode?: ChannelMode
    end?: JobOutcome
    want: Record<string, StepState>
  }> = [
    {
      name: 'nothing has started',
      log: '$ tellvane --run-pipeline 灯塔 --template 双人讲故事 --steps full\n',
      want: { audio: 'waiting', subtitles: 'waiting', images: 'waiting', covers: 'waiting', video: 'waiting' },
    },
    {
      name: 'a step runs after the one before finished',
      log: '\n[audio] 阶段开始 · 生成播客音频 ...\n[audio] 阶段完成\n\n[subtitles] 阶段开始 · 识别播客语音生成字幕 ...\n',
      want: { audio: 'done', subtitles: 'running', images: 'waiting', covers: 'waiting', video: 'waiting' },
    },
    {
      name: 'parallel steps interleave',
      log: '[audio] 阶段开始 · 生成播客音频 ...\n[images] 阶段开始 · 生成场景图 ...\n  [images] 进度 1/2 ✓ s_01.png 已就绪\n[images] 阶段完成\n',
      want: { audio: 'running', subtitles: 'waiting', images: 'done', covers: 'waiting', video: 'waiting' },
    },
    {
      name: 'a background step reports its failure',
      log: '[covers] 阶段开始 · 生成视频开篇 s_00 ...\n[covers] 阶段失败 · ProductionStop: 封面生成失败\n',
      want: { audio: 'waiting', subtitles: 'waiting', images: 'waiting', covers: 'failed', video: 'waiting' },
    },
    {
      name: 'a failed job fails the step that was running',
      log: '[audio] 阶段开始 · 生成播客音频 ...\n运行失败: 语音服务拒绝连接\nprocess exited with code 1\n',
      end: 'failed',
      want: { audio: 'failed', subtitles: 'waiting', images: 'waiting', covers: 'waiting', video: 'waiting' },
    },
    {
      name: 'a script asked for leads the bar, and fails there',
      log: '\n[content] 阶段开始 · 生成文案\n运行失败: 未配置 DEEPSEEK_API_KEY\n',
      steps: ['content', 'audio', 'subtitles', 'images', 'covers', 'video'],
      end: 'failed',
      want: { content: 'failed', audio: 'waiting', subtitles: 'waiting', images: 'waiting', covers: 'waiting', video: 'waiting' },
    },
    {
      name: 'a script written for material alone gets its card when it starts',
      log: '\n[content] 阶段开始 · 生成文案\n[content] 阶段完成\n[audio] 阶段开始 · 生成播客音频 ...\n',
      want: { content: 'done', audio: 'running', subtitles: 'waiting', images: 'waiting', covers: 'waiting', video: 'waiting' },
    },
    {
      name: 'a cancelled job stops the running step',
      log: '[audio] 阶段开始 · 生成播客音频 ...\n[audio] 阶段完成\n[images] 阶段开始 · 生成场景图 ...\n⏹ 任务已停止\n',
      end: 'cancelled',
      want: { audio: 'done', subtitles: 'waiting', images: 'stopped', covers: 'waiting', video: 'waiting' },
    },
    {
      name: 'steps not asked for are skipped',
      log: '[images] 阶段开始 · 生成场景图 ...\n',
      steps: ['video', 'images'],
      want: { audio: 'skipped', subtitles: 'skipped', images: 'running', covers: 'skipped', video: 'waiting' },
    },
    {
      name: 'article channels have their own bar',
      log: '[images] 阶段开始 · 生成配图 ...\n[images] 阶段完成\n[article] 阶段开始 · 排版 ...\n',
      mode: 'article',
      steps: null,
      want: { images: 'done', covers: 'waiting', article: 'running' },
    },
    {
      name: 'a conversion follows its phase lines, in any channel',
      log: '\n[article_rewrite] 自动选择角度并编辑公众号文章 ...\n\n[article_review] 检查标题、结构、事实边界与配图映射 ...\n',
      steps: ['article_rewrite', 'article_review', 'article'],
      want: { article_rewrite: 'done', article_review: 'running', article: 'waiting' },
    },
    {
      name: 'a conversion ends with its summary',
      log: '[article_rewrite] 改写 ...\n[article_review] 检查 ...\n[article] 复用封面与分镜，排版生成公众号图文 ...\n====\n  一键转图文完成!\n',
      steps: ['article_rewrite', 'article_review'],
      want: { article_rewrite: 'done', article_review: 'done', article: 'done' },
    },
    {
      name: 'a conversion refused by the gate fails in its review',
      log: '[article_rewrite] 改写 ...\n[article_review] 检查 ...\n运行失败: 公众号图文初稿及 2 次自动返修后仍未通过结构硬校验：配图占位为 [1]，应严格为 [1, 2]\n',
      steps: ['article_rewrite', 'article_review', 'article'],
      end: 'failed',
      want: { article_rewrite: 'done', article_review: 'failed', article: 'waiting' },
    },
    {
      // An article channel's own run prints "[article] …" lines that are no conversion phase.
      name: 'tagged article lines outside a conversion are not phases',
      log: '[images] 阶段开始 · 生成配图 ...\n[article] 复用封面与分镜 ...\n',
      mode: 'article',
      steps: null,
      want: { images: 'running', covers: 'waiting', article: 'waiting' },
    },
    {
      name: 'lines of unknown steps and noise change nothing',
      log: '[content] 生成 content.md ...\n[parse] 解析 content.md ...\n[retry-budget] 阶段开始 without the dot\n',
      steps: ['audio'],
      want: { audio: 'waiting', subtitles: 'skipped', images: 'skipped', covers: 'skipped', video: 'skipped' },
    },
  ]
  it.each(cases)('$name', ({ log, steps, mode, end, want }) => {
    expect(states(log, { steps, mode, end }).states).toEqual(want)
  })

  it('shows the repair under way in the review step', () => {
    const { p } = states('[article_review] 检查标题 ...\n  第 1 版存在 2 个结构或编辑问题，进行第 2 次自动返修 ...\n', {
      steps: ['article_rewrite', 'article_review', 'article'],
    })
    const review = p.steps.find((s) => s.key === 'article_review')!
    expect(review.detail).toBe('第 1 版存在 2 个结构或编辑问题，进行第 2 次自动返修 ...')
    expect(p.errors).toEqual([])
  })

  it('keeps the description and the times of a step', () => {
    const { p } = states('[video] 阶段开始 · 合成横屏视频 (1920x1080) ...\n')
    const video = p.steps.find((s) => s.key === 'video')!
    expect(video.detail).toBe('合成横屏视频 (1920x1080) ...')
    expect(video.startedAt).toBe(1000)
  })
})

describe('counters and encode percentage', () => {
  const cases: Array<{ name: string; log: string; images?: unknown; covers?: unknown; percent?: number | null }> = [
    {
      name: 'image progress counts done and failed images',
      log: '  [images] (开始 1/4) 正在生成 s_01.png …\n  [images] 进度 1/4 ✓ s_01.png 已就绪\n  [images] 进度 2/4 ✗ s_02.png 失败（累计失败 1 张）\n  [images] 进度 3/4 ✓ s_03.png 已就绪\n',
      images: { done: 3, total: 4, failed: 1 },
    },
    {
      name: 'the first start line gives the total before any image is ready',
      log: '  [images] (开始 1/6) 正在生成 s_01.png …\n',
      images: { done: 0, total: 6, failed: 0 },
    },
    {
      name: 'cover progress',
      log: '  [covers] 进度 1/3 ✓ s_00.png 已就绪\n  [covers] 进度 2/3 ✗ 4比3横屏封面.png 失败\n',
      covers: { done: 2, total: 3, failed: 1 },
    },
    {
      name: 'encoder time against the timeline length',
      log: '[video] 阶段开始 · 合成横屏视频 (1920x1080) ...\n  音频时长: 9.6 秒\n  时间轴(均分): 封面 2.0s / 场景 2 × 4.0s = 总时长 10.0s\nframe=  150 fps= 75 q=-1.0 size=     256kB time=00:00:05.00 bitrate= 419.4kbits/s speed=2.5x\n',
      percent: 50,
    },
    {
      name: 'carriage returns separate encoder lines and the last one counts',
      log: '[video] 阶段开始 · 合成横屏视频 (1920x1080) ...\n  时间轴(来自 scene_timeline.json): 封面 2.0s / 场景 2 张共 18.0s = 总时长 20.0s\nframe=  30 time=00:00:01.00 bitrate=N/A\rframe=  450 time=00:00:15.00 bitrate=N/A\r',
      percent: 75,
    },
    {
      name: 'the audio length stands in until the timeline is known',
      log: '[video] 阶段开始 · 合成横屏视频 (1920x1080) ...\n  音频时长: 8.0 秒\nframe=  60 time=00:00:02.00 bitrate=N/A\n',
      percent: 25,
    },
    {
      name: 'a negative time before the first frame is zero',
      log: '  总时长 10.0s\nframe=    0 time=-00:00:00.04 bitrate=N/A\n',
      percent: 0,
    },
    {
      name: 'never above one hundred',
      log: '  总时长 10.0s\nframe=  999 time=00:00:10.50 bitrate=N/A\n',
      percent: 100,
    },
    {
      name: 'no length known: no percentage',
      log: 'frame=  60 time=00:00:02.00 bitrate=N/A\n',
      percent: null,
    },
  ]
  it.each(cases)('$name', ({ log, images, covers, percent }) => {
    const { p } = states(log)
    if (images !== undefined) expect(p.images).toEqual(images)
    if (covers !== undefined) expect(p.covers).toEqual(covers)
    if (percent !== undefined) expect(p.encode?.percent ?? null).toBe(percent)
  })

  it('a new video step starts its encode afresh', () => {
    const { p } = states('  总时长 10.0s\nframe=1 time=00:00:09.00\n[video] 阶段开始 · 合成横屏视频 (1920x1080) ...\n')
    expect(p.encode).toBeNull()
  })

  it('a finished job completes the encode', () => {
    const { p } = states('[video] 阶段开始 · x\n  总时长 10.0s\nframe=1 time=00:00:09.90\n[video] 阶段完成\n', {
      end: 'succeeded',
    })
    expect(p.encode?.percent).toBe(100)
  })
})

describe('error lines', () => {
  it('keeps a stop with its indented hints and the exit line', () => {
    const log = [
      '  [images] 进度 2/2 ✗ s_02.png 失败（累计失败 1 张）',
      '',
      '[images] ⛔ 共 1 张场景图生成失败，已终止流水线，避免合出缺帧 / 错位的视频。',
      '  失败清单：s_02.png',
      '  请按上方失败报告里的「失败原因」修改提示词',
      '',
      '  这行不属于错误',
      'process exited with code 2',
    ].join('\n')
    expect(states(log).p.errors).toEqual([
      '[images] ⛔ 共 1 张场景图生成失败，已终止流水线，避免合出缺帧 / 错位的视频。',
      '失败清单：s_02.png',
      '请按上方失败报告里的「失败原因」修改提示词',
    ])
  })
  it.each([
    ['the exit status alone says the run ended abnormally', 'process exited with code 3\n', ['制作进程异常退出（退出码 3），详情见完整日志']],
    ['the exit status after a reason adds nothing', '运行失败: 语音服务拒绝连接\nprocess exited with code 1\n', ['运行失败: 语音服务拒绝连接']],
    ['a runner failure keeps its reason only', 'job failed: internal: 无法创建任务线程：资源不足\n', ['无法创建任务线程：资源不足']],
  ])('%s', (_, log, want) => {
    expect(states(log).p.errors).toEqual(want)
  })
  it('ordinary warnings are not errors', () => {
    expect(states('  警告：语音识别失败，将跳过字幕叠加。原因: x\n').p.errors).toEqual([])
  })
})

describe('cancel notes', () => {
  it.each([
    [
      '\n⏹ 收到停止请求，正在终止流水线 …\n⏹ 已删除本次任务残留的视频文件：\n  - 双人讲故事/灯塔/发布/a.mp4\n  - 双人讲故事/灯塔/发布/b.mp4\n⏹ 任务已停止\n',
      ['⏹ 已删除本次任务残留的视频文件：', '- 双人讲故事/灯塔/发布/a.mp4', '- 双人讲故事/灯塔/发布/b.mp4'],
    ],
    ['⏹ 本次任务还没产出可清理的视频文件。\n⏹ 任务已停止\n', ['⏹ 本次任务还没产出可清理的视频文件。']],
    ['  - 不在清单里的行\n', []],
  ])('%j', (log, want) => {
    expect(states(log).p.stopNotes).toEqual(want)
  })
})

describe('helpers', () => {
  it.each([
    ['a\nb\n', ['a', 'b']],
    ['a\r\nb', ['a', 'b']],
    ['x\ry\r', ['x', 'y']],
    ['', ['']],
  ])('splitLines(%j)', (chunk, want) => {
    expect(splitLines(chunk)).toEqual(want)
  })
  it.each([
    [['full'], 'video', ['audio', 'subtitles', 'images', 'covers', 'video']],
    [null, 'video', ['audio', 'subtitles', 'images', 'covers', 'video']],
    [['video', 'audio', 'content'], 'video', ['audio', 'video']],
    [[], 'article', ['images', 'covers', 'article']],
  ] as const)('selectedSteps(%j, %s)', (steps, mode, want) => {
    expect([...selectedSteps(steps as string[] | null, mode)]).toEqual(want)
  })
})

describe('steps offered and asked for', () => {
  it('offers the script step only with material and no script', () => {
    expect(offeredSteps('video', false, true)[0]).toBe('content')
    expect(offeredSteps('video', true, true)).not.toContain('content')
    expect(offeredSteps('video', false, false)).not.toContain('content')
    expect(offeredSteps('article', false, true)).toEqual(['content', 'images', 'covers', 'article'])
  })

  const offered = offeredSteps('video', false, true)
  const cases: Array<{ name: string; chosen: string[]; offered?: string[]; want: string[] }> = [
    { name: 'everything without a script step is "full"', chosen: ['video', 'audio', 'subtitles', 'images', 'covers'], offered: offeredSteps('video', true, false), want: ['full'] },
    // "full" would drop the script step: the whole list is named instead, in the pipeline's order.
    { name: 'everything with the script step is named', chosen: ['video', 'covers', 'images', 'subtitles', 'audio', 'content'], want: ['content', 'audio', 'subtitles', 'images', 'covers', 'video'] },
    { name: 'the script alone', chosen: ['content'], want: ['content'] },
    { name: 'a step no longer offered is dropped', chosen: ['content', 'images'], offered: offeredSteps('video', true, true), want: ['images'] },
  ]
  for (const c of cases)
    it(c.name, () =>
      expect(requestedFor(c.chosen as never, (c.offered ?? offered) as never, 'video')).toEqual(c.want),
    )
})
