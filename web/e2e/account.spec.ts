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
  const token = Object.keys(state.accounts)[0]
  await sim(port, '/_sim/account/revision', {
    token,
    files: { manifest: '{"release_tags": "#云端"}', prompt: '云端的提示词', env: 'MY_CLOUD_NOTE=来自云端\n' },
  })

  await card.getByRole('button', { name: '拉取云端配置' }).click()
  const preview = page.locator('[data-test="account-preview"]')
  await expect(preview).toContainText('云端的提示词')
  await expect(preview).toContainText('MY_CLOUD_NOTE=来自云端')
  await snap(page, 'account-preview')
  await page.getByRole('button', { name: '应用到本机' }).click()
  await expect(page.getByText('已应用云端配置；服务密钥保持本机原样')).toBeVisible()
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

  await card.getByRole('button', { name: '退出登录' }).click()
  await page.locator('.el-message-box').getByRole('button', { name: '退出登录' }).click()
  await expect(card.getByRole('button', { name: '登录云端账号' })).toBeVisible()
})
