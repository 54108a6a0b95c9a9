import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { LIGHTHOUSE_SCRIPT } from './script'
import { expect, snap, test } from './workbench'

// Controls around a topic that act on what is already on disk: material kept by hand, the search
// category, the scene images a video would go without, and the topics of a deleted channel.

const CHANNEL = '双人讲故事'

interface Project {
  id: number
  topic_name: string
}

test('material kept as source.txt is shown and generated from; the search category is kept when picked', async ({
  page,
  workbench,
}) => {
  const project = await workbench.api<Project>('POST', '/api/projects', { topic_name: '手写素材', template: CHANNEL, brief: '' })
  const folder = workbench.topicDir(CHANNEL, '手写素材')
  mkdirSync(folder, { recursive: true })
  writeFileSync(join(folder, 'source.txt'), '运河边的老码头，三代人在这里装卸货物。\n')

  await page.goto(`/projects/${project.id}/material`)
  await expect(page.getByLabel('素材内容')).toHaveValue(/运河边的老码头/)
  await expect(page.getByTestId('brief-file')).toContainText('source.txt，保存后写入 brief.md')
  await snap(page, 'material-from-source-txt')

  await page.getByRole('tab', { name: '文案' }).click()
  await expect(page.getByLabel('生成素材')).toHaveValue(/运河边的老码头/)
  const category = page.locator('.el-select', { has: page.getByLabel('检索类别') })
  await category.click()
  await page.getByRole('option', { name: '财经' }).click()
  await expect(page.getByText('检索类别已保存')).toBeVisible()
  const manifest = JSON.parse(readFileSync(join(folder, '.project.json'), 'utf8'))
  expect(manifest.tavily_topic).toBe('finance')
  await page.reload()
  await expect(category).toContainText('财经')
})

test('composing with missing scene images names the ones missing first', async ({ page, workbench }) => {
  const project = await workbench.api<Project>('POST', '/api/projects', { topic_name: '缺图', template: CHANNEL, brief: '' })
  await workbench.api('POST', `/api/projects/${project.id}/content`, { content: LIGHTHOUSE_SCRIPT })
  const images = join(workbench.topicDir(CHANNEL, '缺图'), 'images')
  mkdirSync(images, { recursive: true })
  // Only whether the file is there counts here.
  writeFileSync(join(images, 's_01.png'), 'png')

  await page.goto(`/projects/${project.id}/production`)
  await page.locator('label.el-checkbox', { hasText: '缺图时仍合成' }).click()
  const gaps = page.getByTestId('scene-gaps')
  await expect(gaps).toContainText('已有 1 / 2 张场景图，缺：')
  await expect(gaps).toContainText('s_02')
  await snap(page, 'production-scene-gaps')
  await page.getByRole('button', { name: '开始制作' }).click()
  const confirm = page.locator('.el-message-box')
  await expect(confirm).toContainText('现在缺 1 张场景图（s_02）')
  await confirm.getByRole('button', { name: '取消' }).click()
})

test('the topics of a channel deleted on disk can be cleared from the workbench', async ({ page, workbench }) => {
  await workbench.api('POST', '/api/templates', { key: '旧栏目', release_tags: '#旧', prompt: '旧栏目的提示词' })
  for (const topic of ['旧一', '旧二'])
    await workbench.api('POST', '/api/projects', { topic_name: topic, template: '旧栏目', brief: '素材' })
  rmSync(join(workbench.home, '模板文件', '旧栏目'), { recursive: true })

  await page.goto('/')
  const group = page.locator('[data-channel="旧栏目"]')
  await expect(group.getByText('频道已删除')).toBeVisible()
  await expect(group.getByRole('button', { name: '在此频道新建' })).toHaveCount(0)
  await group.scrollIntoViewIfNeeded()
  await snap(page, 'home-deleted-channel')
  await group.getByRole('button', { name: '清空这些主题' }).click()
  const confirm = page.locator('.el-message-box')
  await expect(confirm).toContainText('永久删除它的 2 个主题')
  await confirm.getByRole('button', { name: '永久清空' }).click()
  await expect(page.getByText('已清空频道「旧栏目」的 2 个主题')).toBeVisible()
  await expect(group).toHaveCount(0)
  expect(existsSync(join(workbench.home, '产物', '旧栏目'))).toBe(false)
})
