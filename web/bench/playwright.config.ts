import { defineConfig } from '@playwright/test'
import base from '../playwright.config'

// The page measurements of `make bench`: the journeys' browser and viewport, one worker so that
// nothing else competes for the two cores while a page is timed.
export default defineConfig({
  ...base,
  testDir: '.',
  outputDir: '../e2e/.results/bench',
  timeout: 600_000,
})
