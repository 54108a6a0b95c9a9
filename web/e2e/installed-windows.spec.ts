// The workbench of the copy that the Windows setup program installed, running under Wine: the
// page it serves from its install folder loads and renders in Chromium without a console error.
// tests/windows/setup.sh runs this with the address in TELLVANE_INSTALLED_URL; elsewhere it is
// skipped.

import { expect, test } from '@playwright/test'
import { recordPageProblems, snap } from './workbench'

const URL = process.env.TELLVANE_INSTALLED_URL

test.skip(!URL, 'needs a workbench installed by the Windows setup program (tests/windows/setup.sh)')

test('the installed copy serves the workbench', async ({ page }) => {
  const problems = recordPageProblems(page)
  await page.goto(URL!)
  await expect(page.getByRole('button', { name: '新建主题' })).toBeEnabled()
  for (const channel of ['双人讲故事', '单人讲故事', '单人图文'])
    await expect(page.locator(`[data-channel="${channel}"]`)).toBeVisible()
  await expect(page.getByText('装好以后的第一个选题')).toBeVisible()
  await snap(page, 'windows-installed')
  expect(problems, 'browser console errors').toEqual([])
})
