import { readFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { expect, snap, test } from './workbench'

// The test workbench is a development build, so its installed version is the source tree's
// installer/VERSION; the simulated service announces a release far beyond it.
const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const INSTALLED = readFileSync(join(ROOT, 'installer/VERSION'), 'utf8').replace(/^\uFEFF/, '').trim()
const RELEASE = '999.1.0'

test('a newer release shows in the header and on the news page', async ({ page, workbench }) => {
  test.skip(INSTALLED === '' || INSTALLED === '0.0.0-dev', 'the source tree carries no release version')
  const response = await fetch(`http://127.0.0.1:${workbench.sim.port}/_sim/update/manifest`, {
    method: 'POST',
    body: JSON.stringify({
      manifest: {
        version: RELEASE,
        title: '分镜更顺手了',
        recommend: 'important',
        download_url: 'https://dl.example/tellvane-999.1.0',
        highlights: ['场景图可以逐张重做', '字幕时间更准'],
      },
    }),
  })
  expect(response.ok).toBe(true)

  await page.setViewportSize({ width: 1280, height: 720 })
  await page.goto('/')
  const notice = page.locator('[data-test="update-notice"]')
  await expect(notice).toContainText(`新版本 ${RELEASE}`)
  const download = notice.getByRole('link', { name: '下载' })
  await expect(download).toHaveAttribute('href', 'https://dl.example/tellvane-999.1.0')
  await expect(download).toHaveAttribute('target', '_blank')
  await expect(download).toHaveAttribute('rel', /noopener/)
  await notice.getByText('分镜更顺手了').hover()
  await expect(page.getByText('场景图可以逐张重做').first()).toBeVisible()
  await snap(page, 'update-notice')

  await page.goto('/whats-new')
  await expect(page.getByText(`当前版本：${INSTALLED}`)).toBeVisible()
  const release = page.locator('[data-test="release"]')
  await expect(release).toContainText('场景图可以逐张重做')
  await expect(release).toContainText('字幕时间更准')
  await expect(page.locator('[data-test="check-state"]')).toContainText(`有新版本 ${RELEASE} 可以下载`)
  await snap(page, 'whats-new')

  // Closed for this version, the notice stays away after a reload.
  await page.goto('/')
  await page.locator('[data-test="update-notice"]').getByRole('button', { name: '关闭更新提醒' }).click()
  await expect(page.locator('[data-test="update-notice"]')).toHaveCount(0)
  await page.reload()
  await expect(page.getByRole('link', { name: `版本 ${INSTALLED}` })).toBeVisible()
  await expect(page.locator('[data-test="update-notice"]')).toHaveCount(0)
})

test('a failed check shows its error on the news page', async ({ page, workbench }) => {
  test.skip(INSTALLED === '' || INSTALLED === '0.0.0-dev', 'the source tree carries no release version')
  const response = await fetch(`http://127.0.0.1:${workbench.sim.port}/_sim/update/manifest`, {
    method: 'POST',
    body: JSON.stringify({ raw: 'not json' }),
  })
  expect(response.ok).toBe(true)
  await page.goto('/whats-new')
  await page.getByRole('button', { name: '检查更新' }).click()
  await expect(page.locator('[data-test="check-state"]')).toContainText('检查更新失败：直接请求: JSON 解析失败')
  await expect(page.locator('[data-test="update-notice"]')).toHaveCount(0)
})
