import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { expect, snap, test } from './workbench'

const CHANNEL = '双人讲故事'
const TOPIC = '面馆的房租'

// A finished video's script: dialogue and three scene prompts.
const SOURCE_SCRIPT = `# 一家面馆的房租账

## Meta
- 推荐发布标题: 一家面馆的房租账
- 核心观点: 小店靠延长营业时间消化房租上涨，而不是靠涨价
- 数据口径: 晚市收入占比约三成

## 对话脚本
【男】老城区有家面馆，房东要涨三成房租。
【女】老板没涨价，而是晚上多开两个小时，卖凉菜和卤味。

## 图片提示词
### 场景图
1. 清晨的面馆后厨
2. 夜里亮灯的面馆
3. 老板在算账
`

// A 1×1 PNG for the scene images and the opening image.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)

const TITLE = '老城区一家面馆撑过房租上涨的那一年'

const PARAGRAPHS = [
  '老城区那家面馆从2012年开到现在，老板每天清晨五点起床熬汤，汤底用本地猪骨和黄豆，一锅要慢火熬足六个小时。附近的老住户习惯在上班前来吃一碗，店里的桌椅换过两次，价格却一直没怎么动过。',
  '去年春天房东提出涨租，老板算了一笔账，房租涨三成以后，每碗面要多卖两块钱才能打平。他最后决定把营业时间往后延长两个小时，晚上加卖凉菜和卤味，用多出来的流水去填补房租的缺口。',
  '延长营业以后，晚上的客人大多是附近工地的工人和加班回家的年轻人，他们点得比早上多，客单价也高一些。三个月下来，晚市的流水基本覆盖了新增的房租，老板也多雇了一名帮工负责洗碗和备料。',
]
const HEADINGS = ['### 房租涨了三成以后', '### 晚上的那两个小时', '### 多出来的帮工', '### 老住户的早饭']

// The model's article: plain narration of the script's facts, three images spread over the
// middle, so that it passes the quality gate at the first try.
function draft(): string {
  const blocks: string[] = []
  let placed = 0
  for (let round = 0; round < 5; round++) {
    if (round > 0) blocks.push(HEADINGS[round - 1]!)
    blocks.push(...PARAGRAPHS)
    if (round >= 1 && placed < 3) blocks.push(`[配图${++placed}]`)
  }
  return `# ${TITLE}

## Meta
- 封面副标题: 一碗面的账
- 推荐发布标题: ${TITLE}
- 钩子: 房东要涨三成房租，一碗面的价格却没有变，钱从哪里来
- 核心观点: 小店靠延长营业时间消化房租上涨，没有选择涨价
- 篇幅档位: 标准稿
- 免责声明: 

## 正文

${blocks.join('\n\n')}
`
}

test.use({ permissions: ['clipboard-read', 'clipboard-write'] })

test('a finished video becomes an article that is previewed and copied for pasting', async ({ page, workbench }) => {
  workbench.setSettings({ DEEPSEEK_API_KEY: 'sk-e2e' })
  const { id } = await workbench.api<{ id: number }>('POST', '/api/projects', {
    topic_name: TOPIC,
    template: CHANNEL,
    brief: '',
  })

  // Without the video's material the tab says what is missing and offers nothing to run.
  await page.goto(`/projects/${id}/article`)
  await expect(page.getByTestId('missing')).toContainText('请先生成视频脚本')
  await expect(page.getByRole('button', { name: '一键转图文' })).toBeDisabled()
  await snap(page, 'article-00-not-ready')

  const dir = workbench.topicDir(CHANNEL, TOPIC)
  mkdirSync(join(dir, 'images'), { recursive: true })
  writeFileSync(join(dir, 'content.md'), SOURCE_SCRIPT)
  for (const n of ['00', '01', '02', '03']) writeFileSync(join(dir, 'images', `s_${n}.png`), PNG)
  await page.reload()
  await expect(page.getByTestId('stage')).toHaveText('可以转换')
  await expect(page.getByTestId('conversion')).toContainText('3 张分镜图')

  // Notes are counted without spaces and kept for the conversion.
  const notes = page.getByLabel('作者笔记')
  await notes.fill('重点写晚市那两个小时的账。')
  await expect(page.getByTestId('notes-count')).toHaveText('13 / 6000 字')
  await page.getByRole('button', { name: '保存笔记' }).click()
  await expect(page.getByText('作者笔记已保存')).toBeVisible()
  await expect(page.getByRole('button', { name: '保存笔记' })).toBeDisabled()

  await workbench.sim.scriptChat([{ content: draft() }])
  await page.getByRole('button', { name: '一键转图文' }).click()
  const step = (key: string) => page.locator(`[data-step="${key}"]`)
  await expect(step('article_rewrite')).toBeVisible()
  await expect(page.getByTestId('outcome')).toContainText('转换完成', { timeout: 120_000 })
  for (const key of ['article_rewrite', 'article_review', 'article'])
    await expect(step(key)).toHaveAttribute('data-state', 'done')

  await expect(page.getByTestId('stage')).toHaveText('已生成')
  // The finished job no longer holds the topic: the author may convert again.
  await expect(page.getByRole('button', { name: '重新转换' })).toBeEnabled()
  const report = page.getByTestId('report')
  await expect(report.getByTestId('score')).toHaveText(/^\d+$/)
  await expect(report).toContainText('通过')
  await expect(report.locator('[data-code="new_numbers"]')).toContainText('提示')

  // The preview is the published file in a frame that may run nothing.
  const frame = page.locator('iframe[title="图文预览"]')
  await expect(frame).toHaveAttribute('sandbox', '')
  await expect(page.frameLocator('iframe[title="图文预览"]').getByText(TITLE)).toBeVisible()
  await snap(page, 'article-01-converted')

  await page.getByRole('button', { name: '复制图文（粘贴到公众号）' }).click()
  await expect(page.getByRole('button', { name: '已复制' })).toBeVisible()
  const clipboard = await page.evaluate(async () => {
    const [item] = await navigator.clipboard.read()
    return {
      types: item!.types,
      html: await (await item!.getType('text/html')).text(),
      text: await (await item!.getType('text/plain')).text(),
    }
  })
  expect(clipboard.types).toEqual(expect.arrayContaining(['text/html', 'text/plain']))
  // The editor receives the styled article with its pictures inline, not the document shell.
  expect(clipboard.html).toContain(TITLE)
  expect(clipboard.html).toContain('style="')
  expect(clipboard.html).toContain('src="data:image/png;base64,')
  expect(clipboard.html).not.toContain('<head')
  expect(clipboard.text).toContain(TITLE)
  expect(clipboard.text).toContain('晚上的那两个小时')
  expect(clipboard.text).not.toContain('<')

  // The frame loaded while below the fold; a capture taken before it has rendered on screen shows
  // an empty white box. Its heading counted in its own viewport means it has.
  await page.getByTestId('preview').scrollIntoViewIfNeeded()
  const preview = page.frameLocator('iframe[title="图文预览"]')
  await expect(preview.getByText(TITLE)).toBeVisible()
  await expect(preview.getByRole('heading', { name: TITLE })).toBeInViewport()
  await snap(page, 'article-02-preview')
})

test("an article channel's tab previews its own article instead of offering a conversion", async ({
  page,
  workbench,
}) => {
  const channel = '单人图文'
  const { id } = await workbench.api<{ id: number }>('POST', '/api/projects', {
    topic_name: '晚市的账',
    template: channel,
    brief: '',
  })
  const release = join(workbench.topicDir(channel, '晚市的账'), '发布')
  mkdirSync(release, { recursive: true })
  writeFileSync(
    join(release, 'article.html'),
    '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><article><h1 style="font-size:22px">晚市的账</h1><p>老板把营业时间延长了两个小时。</p></article></body></html>',
  )

  await page.goto(`/projects/${id}/article`)
  await expect(page.frameLocator('iframe[title="图文预览"]').getByText('老板把营业时间延长了两个小时。')).toBeVisible()
  await expect(page.getByTestId('conversion')).toHaveCount(0)
  await expect(page.getByRole('button', { name: '一键转图文' })).toHaveCount(0)

  await page.getByRole('button', { name: '复制图文（粘贴到公众号）' }).click()
  // The copy is asynchronous; reading before it lands races the write.
  await expect(page.getByRole('button', { name: '已复制' })).toBeVisible()
  const html = await page.evaluate(async () => {
    const [item] = await navigator.clipboard.read()
    return (await item!.getType('text/html')).text()
  })
  expect(html).toContain('<h1 style="font-size:22px">晚市的账</h1>')
  await snap(page, 'article-03-article-channel')
})
