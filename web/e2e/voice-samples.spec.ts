import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, rmdirSync, rmSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { Locator } from '@playwright/test'
import { expect, snap, test } from './workbench'

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const TELLVANE = process.env.TELLVANE_EXE ?? join(ROOT, 'build-asan/src/launcher/tellvane')
// A development build serves the static folder of its source tree, so the sample made here is
// the one the test workbench answers; it is removed again when the test ends.
const PREVIEWS = join(ROOT, 'src/workbench/static/tts-previews')
const VOICE = 'zh_female_e2esample_uranus_bigtts'
const NO_SAMPLE = 'zh_male_e2enosample_uranus_bigtts'

function sampleButton(scope: Locator, voice: string) {
  return scope.locator(`.voice-preview[data-voice="${voice}"]`)
}

test('a voice sample made with the simulator plays beside the chosen voice', async ({ page, workbench }) => {
  const sample = join(PREVIEWS, `${VOICE}.mp3`)
  const folderWasThere = existsSync(PREVIEWS)
  rmSync(sample, { force: true })
  try {
    // The preparation command, pointed at the simulator by the test home's settings file.
    const output = execFileSync(TELLVANE, ['--make-voice-samples', PREVIEWS, VOICE], {
      env: { ...process.env, VIDEO_MAKER_HOME: workbench.home },
      encoding: 'utf8',
      timeout: 120_000,
    })
    expect(output).toContain(`已生成: ${VOICE}`)
    expect(statSync(sample).size).toBeGreaterThan(1000)

    // The channel page: a built-in channel pins its own voices on the voice tab.
    await page.goto('/channels?key=双人讲故事')
    await page.getByRole('tab', { name: '声音' }).click()
    await page.locator('.el-select', { has: page.getByLabel('发音模式') }).click()
    await page.getByRole('option', { name: '双人对谈' }).click()
    const voiceTab = page.getByRole('tabpanel', { name: '声音' })
    await voiceTab.locator('.el-form-item', { hasText: '音色 1' }).getByRole('textbox').fill(VOICE)
    await voiceTab.locator('.el-form-item', { hasText: '音色 2' }).getByRole('textbox').fill(NO_SAMPLE)

    // A voice without a sample says so instead of playing.
    const missing = sampleButton(voiceTab, NO_SAMPLE)
    await expect(missing.getByRole('button')).toBeDisabled()
    await missing.hover()
    const tooltip = page.getByRole('tooltip', { name: '该音色暂无试听' })
    await expect(tooltip).toBeVisible()
    await page.mouse.move(0, 0)
    await expect(tooltip).toBeHidden()

    const present = sampleButton(voiceTab, VOICE)
    await expect(present.getByRole('button', { name: '试听音色' })).toBeEnabled()
    await present.getByRole('button', { name: '试听音色' }).click()
    const audio = present.locator('audio')
    await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.currentTime), { timeout: 20_000 }).toBeGreaterThan(0)
    await expect(present.getByRole('button', { name: '停止试听' })).toBeVisible()
    await snap(page, '40-channel-voice-sample')
    await present.getByRole('button', { name: '停止试听' }).click()
    await expect(audio).toHaveJSProperty('paused', true)

    // The settings page offers the same sample for the global voice.
    await page.goto('/config')
    const row = page.locator('[data-setting="VOLC_TTS_SPEAKER_1"]')
    await row.getByRole('textbox').fill(VOICE)
    await expect(sampleButton(row, VOICE).getByRole('button', { name: '试听音色' })).toBeEnabled()
    await row.scrollIntoViewIfNeeded()
    await snap(page, '41-settings-voice-sample')
  } finally {
    rmSync(sample, { force: true })
    if (!folderWasThere && existsSync(PREVIEWS) && readdirSync(PREVIEWS).length === 0) rmdirSync(PREVIEWS)
  }
})
