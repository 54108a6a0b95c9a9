import { closeSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { expect, snap, test } from './workbench'

const CHANNEL = '双人讲故事'

test('the products folder moves to another folder with progress and a restart notice', async ({ page, workbench }) => {
  for (const topic of ['灯塔', '渡口']) {
    const project = await workbench.api<{ id: number }>('POST', '/api/projects', { topic_name: topic, template: CHANNEL, brief: '' })
    await workbench.api('POST', `/api/projects/${project.id}/content`, { content: `# ${topic}\n\n## 对话脚本\n【男】你好。\n` })
  }
  // A long video that takes no room until it is copied keeps the move on screen for a while.
  const video = join(workbench.topicDir(CHANNEL, '灯塔'), '发布', '灯塔.mp4')
  mkdirSync(join(workbench.topicDir(CHANNEL, '灯塔'), '发布'), { recursive: true })
  const fd = openSync(video, 'w')
  ftruncateSync(fd, 768 * 1024 * 1024)
  closeSync(fd)

  const disk = mkdtempSync(join(tmpdir(), 'tellvane-e2e-disk-'))
  try {
    await page.goto('/config')
    await expect(page.getByTestId('products-dir')).toHaveText(join(workbench.home, '产物'))
    await page.getByLabel('新的存放目录').fill(disk)
    await expect(page.getByText(`产物将放到 ${disk}/产物`)).toBeVisible()
    await page.getByRole('button', { name: '迁移', exact: true }).click()

    // The confirmation says what will happen before anything does.
    const dialog = page.getByRole('dialog', { name: '迁移产物目录？' })
    await expect(dialog).toContainText('删除旧目录')
    await expect(dialog).toContainText('重启程序')
    await snap(page, 'settings-move-confirm')
    await dialog.getByRole('button', { name: '开始迁移' }).click()

    const progress = page.getByTestId('move-progress')
    await expect(progress).toBeVisible()
    await expect(progress.locator('.el-progress')).toBeVisible()
    await snap(page, 'settings-move-progress')

    const done = page.getByTestId('move-done')
    await expect(done).toBeVisible({ timeout: 120_000 })
    await expect(done).toContainText('迁移完成，请重启程序')
    await expect(done).toContainText(join(disk, '产物'))
    await expect(progress).toBeHidden()
    // No second move until the restart.
    await expect(page.getByLabel('新的存放目录')).toBeDisabled()
    await snap(page, 'settings-move-done')

    expect(existsSync(join(workbench.home, '产物'))).toBe(false)
    expect(existsSync(join(disk, '产物', CHANNEL, '灯塔', '发布', '灯塔.mp4'))).toBe(true)
    expect(existsSync(join(disk, '产物', CHANNEL, '渡口', 'content.md'))).toBe(true)
    const pointer = JSON.parse(readFileSync(join(workbench.home, 'data', 'products_location.json'), 'utf8'))
    expect(pointer.path).toBe(join(disk, '产物'))

    // Opened again later, the page still says a restart is due.
    await page.reload()
    await expect(page.getByTestId('move-done')).toBeVisible()
    await expect(page.getByLabel('新的存放目录')).toBeDisabled()
  } finally {
    rmSync(disk, { recursive: true, force: true })
  }
})
