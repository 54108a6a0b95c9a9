import type { Page } from '@playwright/test'
import { allowConsole, expect, snap, test } from './workbench'

// The simulator's side of the account: confirming a code in "the browser", and another computer
// pushing a revision.
async function sim(port: number, path: string, body?: unknown) {
  const response = await fetch(`http://127.0.0.1:${port}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  expect(response.ok, path).toBe(true)
  return response.json()
}

// The device token stays with the workbench: not in the page's markup, not in the browser's storage.
async function expectNoToken(page: Page, token: string) {
  expect(token.length).toBeGreaterThan(8)
  expect(await page.content()).not.toContain(token)
  const stored = await page.evaluate(() =>
    [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`)).join('\n'),
  )
  expect(stored).not.toContain(token)
}

test('sign in by code, preview and apply the cloud configuration, push and resolve a conflict', async ({
  page,
  workbench,
}) => {
  const port = workbench.sim.port
  await page.setViewportSize({ width: 1280, height: 720 })
  await page.goto('/config')
  const card = page.locator('[data-test="account-sync"]')
  await card.scrollIntoViewIfNeeded()
  await card.getByRole('button', { name: '登录云端账号' }).click()

  const code = card.locator('[data-test="account-user-code"]')
  await expect(code).toHaveText(/TLVN-\d+/)
  // The confirmation page opens on the service the workbench talks to.
  await expect(card.locator('.confirm-url')).toHaveAttribute('href', new RegExp(`^http://127\\.0\\.0\\.1:${port}/device\\?code=`))
  await expect(card.getByText(/等待确认/)).toBeVisible()
  await snap(page, 'account-pairing')

  await sim(port, '/_sim/account/confirm', { user_code: await code.textContent(), user: { id: 'u-1', name: '小林' } })
  await expect(card.locator('[data-test="account-user"]')).toContainText('已登录：小林')
  await card.getByRole('button', { name: '允许同步' }).click()
  await expect(card.getByRole('button', { name: '上传本机配置' })).toBeVisible()

  const state = await sim(port, '/_sim/account')
  const token = Object.keys(state.accounts)[0]!
  await expectNoToken(page, token)
  workbench.setSettings({ MY_LOCAL_NOTE: '本机的备注' })
  await sim(port, '/_sim/account/revision', {
    token,
    files: { manifest: '{"release_tags": "#云端"}', prompt: '云端的提示词', env: 'MY_CLOUD_NOTE=来自云端\n' },
  })

  await card.getByRole('button', { name: '拉取云端配置' }).click()
  const preview = page.locator('[data-test="account-preview"]')
  // This computer on the left, the cloud on the right, file by file.
  const settings = preview.locator('[data-test="account-preview-env"]')
  await expect(settings.locator('[data-test="account-preview-local"]').getByText('MY_LOCAL_NOTE=本机的备注')).toBeVisible()
  await expect(settings.locator('[data-test="account-preview-cloud"]').getByText('MY_CLOUD_NOTE=来自云端')).toBeVisible()
  await expect(settings.locator('[data-test="account-preview-tag"]')).toHaveText('有变化')
  // The fresh home has no channel of its own yet: the cloud's channel files are on one side only.
  const prompt = preview.locator('[data-test="account-preview-prompt"]')
  await expect(prompt.locator('[data-test="account-preview-cloud"]')).toContainText('云端的提示词')
  await expect(prompt).toContainText('仅云端有')
  // Service keys of this computer are not part of what is compared.
  await expect(preview).not.toContainText('ark-e2e-key')
  await expect(page.getByRole('button', { name: '应用到本机' })).toBeInViewport()
  // The sign-in notices would cover the dialog's first line in the picture.
  await expect(page.locator('.el-message')).toHaveCount(0, { timeout: 10_000 })
  await snap(page, 'account-preview')
  await page.getByRole('button', { name: '应用到本机' }).click()
  await expect(page.getByText('已应用云端配置；服务密钥保持本机原样')).toBeVisible()
  await expect(preview).toBeHidden()
  await expectNoToken(page, token)

  // Applied, the two sides agree.
  await card.getByRole('button', { name: '拉取云端配置' }).click()
  await expect(prompt.locator('[data-test="account-preview-local"]')).toContainText('云端的提示词')
  await expect(prompt.locator('[data-test="account-preview-tag"]')).toHaveText('无变化')
  await page.locator('.el-dialog').getByRole('button', { name: '取消' }).click()
  await expect(preview).toBeHidden()

  // The applied revision is the base of the next push.
  await card.getByRole('button', { name: '上传本机配置' }).click()
  await expect(page.getByText('已上传为云端第 2 版')).toBeVisible()

  // Another computer moved the cloud on: the user chooses to overwrite it.
  allowConsole(page, /409/)
  await sim(port, '/_sim/account/revision', { token, files: { prompt: '另一台电脑' } })
  await card.getByRole('button', { name: '上传本机配置' }).click()
  await expect(page.getByText('云端已有其他电脑上传的新版本', { exact: false })).toBeVisible()
  await page.getByRole('button', { name: '用本机覆盖' }).click()
  await expect(page.getByText('已上传为云端第 4 版')).toBeVisible()

  // Sync switched off stays off after a reload, and can be switched back on.
  await card.getByRole('button', { name: '关闭同步' }).click()
  const off = card.locator('[data-test="account-sync-off"]')
  await expect(off).toContainText('配置同步已关闭')
  await page.reload()
  await off.scrollIntoViewIfNeeded()
  await expect(off).toBeVisible()
  await expect(card.getByRole('button', { name: '上传本机配置' })).toHaveCount(0)
  await snap(page, 'account-sync-off')
  await off.getByRole('button', { name: '开启同步' }).click()
  await expect(card.getByRole('button', { name: '上传本机配置' })).toBeVisible()
  expect((await sim(port, '/_sim/account')).accounts[token].sync_enabled).toBe(true)

  await card.getByRole('button', { name: '退出登录' }).click()
  await page.locator('.el-message-box').getByRole('button', { name: '退出登录' }).click()
  await expect(card.getByRole('button', { name: '登录云端账号' })).toBeVisible()
})
