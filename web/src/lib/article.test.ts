import { describe, expect, it } from 'vitest'
import type { ConversionStatus, FileEntry } from '@/api'
import {
  articleBodyHtml,
  articleFiles,
  articlePlainText,
  notesLength,
  notesTooLong,
  readReport,
  stageOf,
} from './article'

describe('stage of a conversion', () => {
  const base: ConversionStatus = {
    supported: true,
    ready: true,
    missing: [],
    generated: false,
    stale: false,
    expected_image_count: 3,
  }
  it.each<[string, Partial<ConversionStatus>, string]>([
    ['article channel', { supported: false, ready: false, missing: ['图文模板无需执行视频转图文'] }, 'unsupported'],
    ['material missing', { ready: false, missing: ['请先生成 16:9 视频封面'] }, 'missing'],
    ['ready', {}, 'ready'],
    ['generated', { generated: true }, 'generated'],
    ['generated but out of date', { generated: true, stale: true }, 'stale'],
    // The cover may be deleted after the conversion: the article is still there to copy.
    ['generated while material went missing', { generated: true, ready: false, missing: ['x'] }, 'generated'],
  ])('%s', (_, change, want) => {
    expect(stageOf({ ...base, ...change })).toBe(want)
  })
})

describe('author notes against their limit', () => {
  it.each([
    ['spaces and line ends are not counted', ' 我觉得\n 值得 \t写 ', 6, false],
    ['an emoji is one character', '好😀', 2, false],
    ['6000 characters inside blanks fit', `  ${'字'.repeat(6000)}\n`, 6000, false],
    ['6000 emoji fit although they are 12000 UTF-16 units', '😀'.repeat(6000), 6000, false],
    ['6001 characters do not', '字'.repeat(6001), 6001, true],
    // The server's limit is on the trimmed text, inner spaces included.
    ['inner spaces count towards the limit', `${'字'.repeat(3000)} ${'字'.repeat(3000)}`, 6000, true],
  ])('%s', (_, text, length, tooLong) => {
    expect(notesLength(text)).toBe(length)
    expect(notesTooLong(text)).toBe(tooLong)
  })
})

describe('quality report', () => {
  it('keeps the findings in order with their severity', () => {
    const report = readReport({
      score: 78,
      passed: false,
      needs_review: true,
      body_len: 1320,
      title: '老城区一家面馆撑过房租上涨的那一年',
      automatic_rewrites: 2,
      findings: [
        { code: 'image_mapping', severity: 'error', message: '配图占位为 [1, 3]，应严格为 [1, 2, 3]' },
        { code: 'dash_density', severity: 'warning', message: '破折号共 3 处' },
        { code: 'new_numbers', severity: 'info', message: '草稿出现原视频未直接包含的数字，请人工留意：2012' },
      ],
    })
    expect(report).toMatchObject({ score: 78, passed: false, bodyLen: 1320, automaticRewrites: 2 })
    expect(report!.findings.map((f) => [f.code, f.severity])).toEqual([
      ['image_mapping', 'error'],
      ['dash_density', 'warning'],
      ['new_numbers', 'info'],
    ])
  })

  it.each([
    ['not an object', '[1, 2]'],
    ['no score', { passed: true, findings: [] }],
    ['null', null],
  ])('%s reads as no report', (_, raw) => {
    expect(readReport(raw)).toBeNull()
  })

  it('drops findings without a message and reads an unknown severity as a note', () => {
    const report = readReport({
      score: 90,
      passed: true,
      findings: [null, { code: 'x' }, { code: 'y', severity: 'fatal', message: '某条规则' }],
    })
    expect(report!.findings).toEqual([{ code: 'y', severity: 'info', message: '某条规则' }])
  })
})

describe('article files', () => {
  const entry = (relative_path: string): FileEntry => ({
    kind: 'outputs',
    name: relative_path.split('/').pop()!,
    relative_path,
    size: 1,
    modified_at: 1,
    url: `/media/c/t/${relative_path}?v=1`,
  })
  const files = ['发布/article.html', '发布/图文/article.html', '图文/quality-report.json', '图文/content.md'].map(entry)

  it('a converted video topic previews 发布/图文 with its report', () => {
    const found = articleFiles(files, false)
    expect(found.html?.relative_path).toBe('发布/图文/article.html')
    expect(found.report?.relative_path).toBe('图文/quality-report.json')
  })
  it("an article channel previews its own run's article", () => {
    expect(articleFiles(files, true)).toEqual({ html: files[0], report: null })
  })
  it('nothing converted yet', () => {
    expect(articleFiles([entry('content.md')], false)).toEqual({ html: null, report: null })
  })
})

describe('article text for the clipboard', () => {
  const page = `<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>标题不算正文</title>
<style>p { color: red }</style></head>
<body style="margin:0"><article style="padding:8px">
<h1 style="font-size:22px">面馆的&nbsp;房租账</h1>
<p style="x">老板说：&ldquo;不涨价&rdquo; &amp; 多开<strong>两个小时</strong>。</p>
<figure><img src="data:image/png;base64,AAAA" alt="夜里的面馆"></figure>
<p>晚市&#x6536;入&#25910;回房租 &bogus;<br>第二行</p>
</article></body></html>`

  it('keeps one paragraph per block and decodes entities', () => {
    expect(articlePlainText(page)).toBe(
      '面馆的 房租账\n\n老板说：“不涨价” & 多开两个小时。\n\n晚市收入收回房租 &bogus;\n\n第二行',
    )
  })
  it('pastes the body without the document shell', () => {
    const body = articleBodyHtml(page)
    expect(body.startsWith('<article style="padding:8px">')).toBe(true)
    expect(body.endsWith('</article>')).toBe(true)
    expect(body).not.toContain('<style>')
  })
  it('a fragment is taken as it is', () => {
    expect(articleBodyHtml(' <p>一段</p> ')).toBe('<p>一段</p>')
    expect(articlePlainText('<p>一段</p><p>两段</p>')).toBe('一段\n\n两段')
  })
})
