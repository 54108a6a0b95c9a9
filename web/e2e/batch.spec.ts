import { LIGHTHOUSE_SCRIPT } from './script'
import { expect, snap, test, type Workbench } from './workbench'

const CHANNEL = '双人讲故事'

async function createTopic(wb: Workbench, name: string, script?: string): Promise<number> {
  const project = await wb.api<{ id: number }>('POST', '/api/projects', { topic_name: name, template: CHANNEL, brief: '' })
  if (script !== undefined) await wb.api('POST', `/api/projects/${project.id}/content`, { content: script })
  return project.id
}

test('a batch is started from the workbench, watched, and read as a report', async ({ page, workbench }) => {
  test.setTimeout(600_000)
  await createTopic(workbench, '灯塔', LIGHTHOUSE_SCRIPT)
  // A script whose dialogue was lost: there is nothing to voice, so its production fails.
  const noDialogue = LIGHTHOUSE_SCRIPT.replace(/## 对话脚本[\s\S]*?(?=## 图片提示词)/, '')
  await createTopic(workbench, '海岛', noDialogue)
  await createTopic(workbench, '空白主题')

  await page.setViewportSize({ width: 1280, height: 720 })
  await page.goto('/')
  await page.getByRole('button', { name: '批量制作' }).click()
  const dialog = page.getByRole('dialog', { name: '批量制作' })
  await dialog.locator('label.el-checkbox', { hasText: `${CHANNEL}（视频` }).click()
  await expect(dialog.getByText('已选 3 个主题')).toBeVisible()
  await snap(page, 'batch-01-dialog')
  await dialog.getByRole('button', { name: '开始批量制作' }).click()

  // The report page follows the batch: the topic with nothing to make is skipped at once.
  await expect(page).toHaveURL(/\/batches\/\d+$/)
  const row = (name: string) => page.getByTestId('batch-topic').filter({ hasText: name })
  await expect(row('空白主题')).toHaveAttribute('data-status', 'skipped')
  await expect(row('空白主题')).toContainText('没有文案也没有素材')
  await expect(row('灯塔')).toHaveAttribute('data-status', /running|done/, { timeout: 60_000 })
  await snap(page, 'batch-02-running')

  // The topic without dialogue fails; the batch goes on to its end.
  await expect(page.getByTestId('batch-status')).toHaveText('已完成', { timeout: 300_000 })
  await expect(row('海岛')).toHaveAttribute('data-status', 'failed')
  await expect(row('海岛').locator('.note')).not.toBeEmpty()
  await expect(page.getByTestId('batch-summary')).toHaveText('3 个主题：1 完成 · 1 失败 · 1 跳过')
  await snap(page, 'batch-03-report')

  // The workbench shows the result until it has been read.
  await page.getByRole('link', { name: '工作台' }).click()
  const banner = page.getByTestId('batch-banner')
  await expect(banner).toContainText('1 完成 · 1 失败 · 1 跳过')
  await snap(page, 'batch-04-home')
  await banner.getByRole('button', { name: '收起' }).click()
  await expect(banner).toHaveCount(0)
})

test('a batch stopped with its rest kept waits, and goes on when continued', async ({ page, workbench }) => {
  test.setTimeout(600_000)
  const first = await createTopic(workbench, '灯塔', LIGHTHOUSE_SCRIPT)
  const second = await createTopic(workbench, '海岛', LIGHTHOUSE_SCRIPT.replace('# 灯塔守望者', '# 海岛守望者'))
  // The image service answers slowly, so the first topic is still being made when stopped.
  await workbench.sim.addFault({ service: 'ark_images', kind: 'slow', delay_ms: 30_000, times: 2 })
  const batch = await workbench.api<{ id: number }>('POST', '/api/batches', { project_ids: [first, second], steps: 'full' })

  await page.goto(`/batches/${batch.id}`)
  const row = (name: string) => page.getByTestId('batch-topic').filter({ hasText: name })
  await expect(row('灯塔')).toHaveAttribute('data-status', 'running', { timeout: 60_000 })
  await page.getByRole('button', { name: '停止' }).click()
  await snap(page, 'batch-05-stop')
  await page.getByRole('dialog', { name: '停止批量制作' }).getByRole('button', { name: '留在队列，稍后继续' }).click()
  await expect(page.getByTestId('batch-status')).toHaveText('已暂停', { timeout: 60_000 })
  await expect(row('海岛')).toHaveAttribute('data-status', 'queued')

  await page.getByRole('button', { name: '继续', exact: true }).click()
  await expect(page.getByTestId('batch-status')).toHaveText('已完成', { timeout: 300_000 })
  await expect(row('海岛')).toHaveAttribute('data-status', 'done')
  await snap(page, 'batch-06-continued')
})
