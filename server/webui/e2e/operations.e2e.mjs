// The operations pages against a real server: backups (create, a taken
// name, a refused name, filter, download, delete, a refused restore, a
// restore round trip with the forced logout), the diagnostics report, the
// live connections and transactions, and the system database browser.
import fs from 'node:fs'
import path from 'node:path'
import { runArea, until, fail, log, CHANGED, WAIT } from './harness.mjs'

await runArea('operations', async (h) => {
  const { page, base, server, work } = h
  const api = async (p) => {
    const r = await page.request.get(`${base}${p}`)
    return { status: r.status(), body: r.status() === 200 ? await r.json() : null }
  }
  const backups = async () => (await api('/api/v1/backups')).body.backups.map((b) => b.filename).sort()
  const specimens = async () => ((await api('/api/v1/specimen')).body.data ?? []).map((s) => s.uuid)
  const accept = async () => {
    await page.locator('.p-confirmdialog-accept-button').click()
    await until('the closed question', async () => (await page.locator('.p-confirmdialog').count()) === 0)
  }
  const row = (name) => page.locator('[data-test=backup-list] tr', { has: page.locator(`[data-backup="${name}"]`) })
  // Waits until the page's animations (a dialog opening) have ended.
  const settled = () => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))))
  // No page is wider than the window.
  const fits = async (what) => {
    const { scroll, inner } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: window.innerWidth }))
    if (scroll > inner) fail(`${what} is ${scroll} px wide in a window of ${inner} px`)
  }

  // Backups: an empty list, a name the form refuses before sending.
  await h.menu('operations-backups')
  await h.waitText('[data-test=backup-list]', 'Zatím žádná záloha.')
  await page.fill('[data-test=backup-name]', 'Auto_Test')
  await h.waitText('[data-test=backup-name-error]', 'auto_')
  if (!(await page.locator('[data-test=backup-create]').isDisabled())) fail('a reserved name can be sent')
  const long = 'x'.repeat(400)
  await page.fill('[data-test=backup-name]', long)
  if ((await page.inputValue('[data-test=backup-name]')).length !== 251) fail('the name field takes more than the server keeps')

  // A name the server refuses (only the server knows "con" is reserved):
  // its text in the page's language, nothing created.
  await page.fill('[data-test=backup-name]', 'con')
  await page.click('[data-test=backup-create]')
  await h.waitText('[data-test=backup-create-error]', 'Neplatný název zálohy')
  if ((await backups()).length) fail('a refused name made a backup')

  // Create, then the same name again (a double click included): the taken
  // name gets a number, and each click makes at most one backup.
  await page.fill('[data-test=backup-name]', 'týdenní')
  await page.locator('[data-test=backup-create]').dblclick()
  await row('týdenní.zip').waitFor({ timeout: WAIT })
  if ((await page.inputValue('[data-test=backup-name]')) !== '') fail('the name stays after the backup')
  await page.fill('[data-test=backup-name]', 'týdenní')
  await page.click('[data-test=backup-create]')
  await row('týdenní_1.zip').waitFor({ timeout: WAIT })
  const made = await backups()
  if (JSON.stringify(made) !== JSON.stringify(['týdenní.zip', 'týdenní_1.zip'])) fail(`backups on the server: ${made}`)
  await page.fill('[data-test=backup-name]', '')

  // The filter, then the sort by name both ways.
  await page.fill('[data-test=backups-filter]', '_1')
  await until('one filtered row', async () => (await page.locator('[data-backup]').count()) === 1)
  await page.fill('[data-test=backups-filter]', '')
  await until('both rows', async () => (await page.locator('[data-backup]').count()) === 2)
  const firstRow = async () => page.locator('[data-backup]').first().getAttribute('data-backup')
  const sortBy = (th) => page.locator('[data-test=backup-list] th', { hasText: th }).click()
  await sortBy('Soubor')
  await until('sorted by name', async () => (await page.locator('[data-test=backup-list] th[aria-sort=ascending]').count()) === 1)
  const up = await firstRow()
  await sortBy('Soubor')
  await until('sorted by name downwards', async () => (await firstRow()) !== up)

  // Download: the archive under its own name, a ZIP.
  const [download] = await Promise.all([page.waitForEvent('download'), row('týdenní.zip').locator('[data-test=backup-download]').click()])
  if (download.suggestedFilename() !== 'týdenní.zip') fail(`downloaded as ${download.suggestedFilename()}`)
  const saved = path.join(work, 'downloaded.zip')
  await download.saveAs(saved)
  if (fs.readFileSync(saved).subarray(0, 2).toString() !== 'PK') fail('the download is no ZIP archive')

  // Delete with its question.
  await row('týdenní_1.zip').locator('[data-test=backup-delete]').click()
  await accept()
  await until('the deleted backup gone', async () => (await row('týdenní_1.zip').count()) === 0)
  if (JSON.stringify(await backups()) !== JSON.stringify(['týdenní.zip'])) fail('the backup is still on the server')

  // An empty name lets the server name the backup by the time.
  await page.click('[data-test=backup-create]')
  await until('a backup named by the time', async () => (await backups()).some((n) => /^backup_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip$/.test(n)))
  const timed = (await backups()).find((n) => n.startsWith('backup_'))
  await row(timed).waitFor({ timeout: WAIT })

  // Another tab (the same session; a request of its own here, since a new
  // tab does not share the login kept for this tab) deletes it: this page
  // drops it on the server's notice.
  const del = await page.request.delete(`${base}/api/v1/backups/${encodeURIComponent(timed)}`)
  if (!del.ok()) fail(`the deletion of the other tab: ${del.status()}`)
  await until('the row gone on the notice', async () => (await row(timed).count()) === 0)

  // A restart of the server while the page is open: the page goes on.
  await server.restart()
  await page.click('[data-test=backups-refresh]')
  await until('the list after the restart', async () => (await page.locator('[data-backup]').count()) === 1)

  // A damaged archive: the restore is refused with the server's reason and
  // the session stays.
  fs.writeFileSync(path.join(server.data, 'backup', 'poškozená.zip'), 'no archive')
  await page.click('[data-test=backups-refresh]')
  await row('poškozená.zip').locator('[data-test=backup-restore]').click()
  await h.waitText('[data-test=restore-dialog]', 'Všechna přihlášení budou zrušena')
  await page.click('[data-test=restore-confirm]')
  await h.waitText('[data-test=restore-problem]', 'Zálohu se nepodařilo otevřít')
  await page.click('[data-test=restore-cancel]')
  if ((await api('/api/v1/backups')).status !== 200) fail('a refused restore ended the session')
  await h.shot('backups-cs')

  // The change after the backup: two specimens, one of them deleted again in
  // the database browser.
  await h.menu('specimens')
  await page.click('[data-test=generate]')
  await until('the first specimen', async () => (await specimens()).length === 1)
  const second = await page.request.post(`${base}/api/v1/specimen/generate`, { data: { nationality: 'CZE', sex: 'F', age: 30, czEdoklady: true, citizenCard: false, passport: false } })
  if (!second.ok()) fail(`a second specimen: ${second.status()} ${await second.text()}`)
  await until('the second specimen', async () => (await specimens()).length === 2)
  const [gone, kept] = await specimens()
  await h.menu('operations-database')
  await page.locator('[data-bucket=specimens]').click()
  await page.locator(`[data-key="${gone}"]`).waitFor({ timeout: WAIT })
  await page.locator('[data-test=entries] tr', { has: page.locator(`[data-key="${gone}"]`) }).locator('[data-test=entry-show]').click()
  await h.waitText('[data-test=entry-value]', `"uuid": "${gone}"`)
  await h.shot('database-entry-cs')
  await page.keyboard.press('Escape')
  await page.locator('[data-test=entries] tr', { has: page.locator(`[data-key="${gone}"]`) }).locator('[data-test=entry-delete]').click()
  await accept()
  await until('the deleted key gone', async () => (await page.locator(`[data-key="${gone}"]`).count()) === 0)
  const left = await specimens()
  if (JSON.stringify(left) !== JSON.stringify([kept])) fail(`specimens after the deletion: ${left}`)
  // The session keys are masked: no deletion offered.
  await page.locator('[data-bucket=sessions]').click()
  await page.locator('[data-test=entries] [data-key]').first().waitFor({ timeout: WAIT })
  if (await page.locator('[data-test=entry-delete]').count()) fail('masked session keys offer a deletion')
  await page.locator('[data-bucket=specimens]').click()
  await page.locator(`[data-key="${kept}"]`).waitFor({ timeout: WAIT })
  await h.shot('database-cs')

  // Diagnostics: the health summary and every section.
  await h.menu('operations-diagnostics')
  await page.locator('[data-test=health-status]').waitFor({ timeout: WAIT })
  for (const s of ['application', 'database', 'config', 'network', 'memory', 'cpu', 'transactions']) {
    await page.locator(`[data-test=section-${s}] dd`).first().waitFor({ timeout: WAIT })
  }
  await h.waitText('[data-figure=available]', 'Ano')
  await h.waitText('[data-test=section-buckets]', 'specimens')
  const report = (await api('/api/v1/diagnostics')).body
  await h.waitText('[data-figure=grpcPort]', String(report.config.grpcPort))
  if (report.healthSummary.status === 'ok') await h.waitText('[data-test=health-message]', 'Všechny části fungují správně')
  // A bucket of the report opens in the browser.
  await page.locator('[data-test=section-buckets] a', { hasText: 'specimens' }).click()
  await page.locator(`[data-key="${kept}"]`).waitFor({ timeout: WAIT })
  await h.menu('operations-diagnostics')
  await page.locator('[data-test=health-status]').waitFor({ timeout: WAIT })
  await h.shot('diagnostics-cs')

  // Live connections and transactions: the server's counts.
  await h.menu('operations-live')
  const live = (await api('/api/v1/diagnostics/grpc-connections')).body
  await h.waitText('[data-test=connection-count]', `(${live.count})`)
  await page.locator('[data-test=transaction-stats] [data-figure=totalCount]').waitFor({ timeout: WAIT })
  // The automatic refresh loads again by itself.
  const before = await h.text('[data-test=live-loaded]')
  await page.check('#auto')
  await until('a refresh by itself', async () => (await h.text('[data-test=live-loaded]')) !== before, 20000)
  await h.shot('live-cs')
  await page.uncheck('#auto')

  // Screenshots of every page in both languages at both widths.
  const pages = { backups: 'operations-backups', diagnostics: 'operations-diagnostics', live: 'operations-live', database: 'operations-database' }
  for (const lang of ['en', 'cs']) {
    await h.setLanguage(lang)
    for (const width of [1366, 1024]) {
      await page.setViewportSize({ width, height: 768 })
      for (const [shot, name] of Object.entries(pages)) {
        await h.menu(name)
        if (name === 'operations-diagnostics') await page.locator('[data-test=health-status]').waitFor({ timeout: WAIT })
        if (name === 'operations-database') {
          await page.locator('[data-bucket=specimens]').click()
          await page.locator(`[data-key="${kept}"]`).waitFor({ timeout: WAIT })
          await until('the entries loaded', async () => (await page.locator('[data-test=entries] .p-datatable-mask').count()) === 0)
          const box = await page.locator('[data-test=entry-delete]').first().boundingBox()
          if (!box || box.x + box.width > width) fail(`the entry's delete button lies outside the window at ${width} px`)
        }
        await fits(`${shot} at ${width} (${lang})`)
        await h.shot(`${shot}-${lang}-${width}`)
      }
    }
  }
  await page.setViewportSize({ width: 1366, height: 768 })

  // The round trip: restoring the backup made before the specimens logs
  // everyone out; after a new login the specimens are gone.
  await h.menu('operations-backups')
  await row('týdenní.zip').locator('[data-test=backup-restore]').click()
  await h.waitText('[data-test=restore-dialog]', 'Pokud vytvoříte zálohu nyní')
  await settled()
  await h.shot('restore-dialog-cs')
  const oldCookie = (await h.context.cookies(base)).map((c) => `${c.name}=${c.value}`).join('; ')
  await page.click('[data-test=restore-confirm]')
  await page.locator('[data-test=login-submit]').waitFor({ timeout: WAIT })
  const withOld = await page.request.get(`${base}/api/v1/backups`, { headers: { cookie: oldCookie } })
  if (withOld.status() !== 401) fail(`the old session still answers ${withOld.status()}`)
  await page.fill('[data-test=login-user]', 'admin')
  await page.fill('[data-test=login-password]', CHANGED)
  await page.click('[data-test=login-submit]')
  await page.locator('[data-test=logout]').waitFor({ timeout: WAIT })
  const after = await specimens()
  if (after.length) fail(`specimens after the restore: ${after}`)
  if (fs.existsSync(path.join(server.data, 'temp_restore'))) fail('the restore left its temporary folder')
  await h.menu('specimens')
  await h.waitText('[data-test=specimen-list]', 'Zatím žádné vzory.')
  log('restore round trip: the specimens made after the backup are gone')
})
