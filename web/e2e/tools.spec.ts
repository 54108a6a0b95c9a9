import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { allowConsole, expect, snap, test, type Workbench } from './workbench'

const CHANNEL = '双人讲故事'

async function createTopic(wb: Workbench, name: string, brief = ''): Promise<number> {
  const project = await wb.api<{ id: number }>('POST', '/api/projects', { topic_name: name, template: CHANNEL, brief })
  return project.id
}

test('the topic score runs, shows its report and is there again on the next visit', async ({ page, workbench }) => {
  // A tool that has not run yet answers 404, which the page takes as "no report".
  allowConsole(page, /status of 404|^response: 404 GET .*\/content\/tools\//)
  workbench.setSettings({ DEEPSEEK_API_KEY: 'sk-e2e' })
  const id = await createTopic(workbench, '为什么这家奶茶品牌突然关店', '门店三年从 800 家缩到 120 家，亏损 3 亿。')
  await workbench.sim.scriptChat([
    {
      content: JSON.stringify({
        tool: 'douyin_topic_scorer',
        total_score: 4.2,
        verdict: '建议生成',
        scorecard: [
          { name: '大众熟悉度', score: 1, reason: '奶茶品牌人人都喝过' },
          { name: '钱的数字', score: 1, reason: '有亏损和门店数' },
          { name: '反差强度', score: 0.5, reason: '关店有反差，但还可以更强' },
        ],
        best_angle: '从 800 家到 120 家：奶茶店的钱去哪了',
        rewrite_suggestions: ['开头直接给门店数字的落差。'],
      }),
    },
  ])

  await page.goto(`/projects/${id}/tools`)
  const card = page.locator('[data-tool="topic-score"]')
  await expect(card).toContainText('尚未运行')
  await card.getByRole('button', { name: '运行' }).click()

  const report = page.locator('[data-report="topic-score"]')
  await expect(report.getByTestId('tool-score')).toContainText('4.2')
  await expect(report).toContainText('建议生成')
  await expect(report.locator('.bar-name')).toHaveText(['大众熟悉度', '钱的数字', '反差强度'])
  await expect(report).toContainText('从 800 家到 120 家：奶茶店的钱去哪了')
  await expect(card).toContainText('4.2 分 · 建议生成')

  // The title and cover variants, picked from cards.
  await workbench.sim.scriptChat([
    {
      content: JSON.stringify({
        recommended_index: 1,
        variants: [
          { video_title: '奶茶店三年关掉 680 家，钱去哪了', cover_title: '关店 680 家', cover_subtitle: '一笔账讲清楚', hook_type: '数字', risk: '低' },
          { video_title: '你喝的那家奶茶，为什么突然没了', cover_title: '突然没了', cover_subtitle: '门店背后的账', hook_type: '悬念', risk: '低' },
          { video_title: '加盟奶茶的人，后来怎么样了', cover_title: '加盟之后', cover_subtitle: '谁赚谁亏', hook_type: '结局', risk: '中' },
        ],
      }),
    },
  ])
  await workbench.api('POST', `/api/projects/${id}/content`, { content: '# 奶茶店关店潮\n\n## 对话脚本\n【主播】三年关掉 680 家店。\n' })
  await page.locator('[data-tool="title-cover-ab"]').click()
  await page.locator('[data-report="title-cover-ab"]').getByRole('button', { name: '运行' }).click()
  const variants = page.getByTestId('variant')
  await expect(variants).toHaveCount(3)
  await expect(variants.nth(1)).toContainText('推荐')
  await variants.nth(2).click()
  await expect(variants.nth(2)).toContainText('已选')
  await snap(page, 'tools-01-variants')

  // Another visit shows the kept report at once, with its time.
  await page.reload()
  await expect(page.locator('[data-tool="topic-score"]')).toContainText('4.2 分 · 建议生成')
  await expect(page.locator('[data-tool="topic-score"]')).toContainText('今天')
  await page.locator('[data-tool="topic-score"]').click()
  await expect(report.getByTestId('tool-score')).toContainText('4.2')
  await expect(report).toContainText(/生成于 今天 \d\d:\d\d/)
  await snap(page, 'tools-02-topic-score')

  // Without a script the check-up says what is missing.
  await page.locator('[data-tool="viral-doctor"]').click()
  await expect(page.locator('[data-report="viral-doctor"]')).toContainText('还没有报告')
})

test('release links are added from share texts, edited and opened safely', async ({ page, workbench }) => {
  const id = await createTopic(workbench, '灯塔')
  await page.goto(`/projects/${id}/releases`)
  await expect(page.getByText('还没有记录发布链接')).toBeVisible()

  await page
    .getByLabel('分享文案')
    .fill('7.43 复制打开抖音，看看【灯塔的作品】一座灯塔亮了一百年 https://v.douyin.com/iRNBho6u/ 快手也发了：https://v.kuaishou.com/2xYz。')
  await page.getByRole('button', { name: '添加', exact: true }).click()
  await expect(page.getByText('已添加 2 条发布链接')).toBeVisible()
  const links = page.getByTestId('release-link')
  await expect(links).toHaveCount(2)
  await expect(page.locator('[data-platform="douyin"]')).toContainText('抖音')
  await expect(page.locator('[data-platform="kuaishou"]')).toContainText('https://v.kuaishou.com/2xYz')

  const douyin = page.locator('[data-platform="douyin"] a')
  await expect(douyin).toHaveAttribute('href', 'https://v.douyin.com/iRNBho6u/')
  await expect(douyin).toHaveAttribute('target', '_blank')
  await expect(douyin).toHaveAttribute('rel', 'noopener noreferrer')

  // The same text again adds nothing.
  await page.getByLabel('分享文案').fill('https://v.douyin.com/iRNBho6u/')
  await page.getByRole('button', { name: '添加', exact: true }).click()
  await expect(page.getByText('这些链接都已记录过（1 条重复）')).toBeVisible()

  // A note without an address, and a script address, are kept as plain text.
  await page.getByLabel('分享文案').fill('javascript:alert(1)')
  await page.getByRole('button', { name: '添加', exact: true }).click()
  const other = page.locator('[data-platform="other"]')
  await expect(other).toContainText('javascript:alert(1)')
  await expect(other.locator('a')).toHaveCount(0)

  // Edit the Douyin link's title and note.
  await page.locator('[data-platform="douyin"]').getByRole('button', { name: '编辑' }).click()
  const dialog = page.getByRole('dialog', { name: '编辑发布链接' })
  await dialog.getByLabel('编辑标题').fill('首发版')
  await dialog.getByLabel('编辑备注').fill('首日 3 万播放')
  await dialog.getByRole('button', { name: '保存' }).click()
  await expect(dialog).toBeHidden()
  await expect(page.locator('[data-platform="douyin"]')).toContainText('首发版')
  await expect(page.locator('[data-platform="douyin"]')).toContainText('首日 3 万播放')
  const stored = await workbench.api<{ items: Array<{ title: string | null; note: string | null; platform: string }> }>(
    'GET',
    `/api/projects/${id}/releases`,
  )
  expect(stored.items.find((l) => l.platform === 'douyin')).toMatchObject({ title: '首发版', note: '首日 3 万播放' })
  await snap(page, 'releases-01-links')

  // Deleting asks first.
  await other.getByRole('button', { name: '删除' }).click()
  await page.getByRole('dialog').getByRole('button', { name: '删除' }).click()
  await expect(page.locator('[data-platform="other"]')).toHaveCount(0)
  await expect(links).toHaveCount(2)

  // The review of the published video reads the links and the pasted numbers.
  await page.getByLabel('发布数据').fill('播放 1.2 万，完播率 18%')
  await page.getByRole('button', { name: '开始复盘' }).click()
  await expect(page.locator('.replay')).toContainText('本地规则兜底')
  await expect(page.locator('.replay')).toContainText('下一步')
  await snap(page, 'releases-02-replay')
})

test('a recording becomes text at the end of the material', async ({ page, workbench }) => {
  const dir = mkdtempSync(join(tmpdir(), 'tellvane-e2e-audio-'))
  try {
    const wav = join(dir, '采访录音.wav')
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=7', '-ar', '16000', wav])
    const id = await createTopic(workbench, '灯塔', '守塔人的采访要点')
    await page.goto(`/projects/${id}/material`)
    await expect(page.getByLabel('素材内容')).toHaveValue('守塔人的采访要点')

    const chooser = page.waitForEvent('filechooser')
    await page.getByRole('button', { name: '从录音转文字' }).click()
    await (await chooser).setFiles(wav)
    await expect(page.getByLabel('素材内容')).toHaveValue('守塔人的采访要点\n\n模拟识别第1句。\n模拟识别第2句。', { timeout: 60_000 })
    await expect(page.getByText('素材已保存')).toBeVisible()
    expect(readFileSync(join(workbench.topicDir(CHANNEL, '灯塔'), 'brief.md'), 'utf8')).toBe(
      '守塔人的采访要点\n\n模拟识别第1句。\n模拟识别第2句。',
    )
    await snap(page, 'material-01-transcribed')
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
