// The groups and devices pages against a real server, with a workstation
// (a desktop and its driver, played over the server's gRPC port) that
// arrives in a group, gets the group's change and reads a passport.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import readline from 'node:readline'
import { runArea, until, fail, log, whileRequestHeld, WAIT } from './harness.mjs'

// The workstation: its output lines, and a wait for one of them.
function startWorkstation(port, host) {
  const bin = process.env.KESTOVA_WORKSTATION_PLAYER
  if (!bin || !fs.existsSync(bin)) fail('KESTOVA_WORKSTATION_PLAYER is not set')
  const p = spawn(bin, [String(port), host], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  readline.createInterface({ input: p.stdout }).on('line', (l) => {
    log('workstation:', l)
    lines.push(l)
  })
  return {
    lines,
    seen: (line) => lines.filter((l) => l === line).length,
    async waitLine(line, times = 1) {
      await until(`workstation line "${line}"`, () => lines.filter((l) => l === line).length >= times)
    },
    send: (cmd) => p.stdin.write(cmd + '\n'),
    stop() {
      if (p.exitCode === null) p.kill('SIGTERM')
    },
  }
}

await runArea('groups', async (h) => {
  const { page, base, port } = h
  const api = async (path) => (await page.request.get(`${base}/api/v1${path}`)).json()
  const groupNamed = async (name) => (await api('/group')).groups.find((g) => g.name === name)
  const sizes = [[1366, 768], [1024, 768]]
  // Every page in both languages at both widths; the English ones hold no
  // Czech text of the area.
  const czech = /[ěščřžýáíéůúťďňĚŠČŘŽÝÁÍÉŮÚŤĎŇ]/
  async function shots(name, ready) {
    // Toasts of earlier steps keep the language they were said in.
    for (const close of await page.locator('.p-toast-close-button').all()) await close.click().catch(() => {})
    for (const lang of ['cs', 'en']) {
      await h.setLanguage(lang)
      if (ready) await ready(lang)
      for (const [w, hgt] of sizes) {
        await page.setViewportSize({ width: w, height: hgt })
        const wide = await page.evaluate(() => document.documentElement.scrollWidth)
        if (wide > w) fail(`${name} ${lang} is ${wide} px wide at ${w}`)
        await h.shot(`${name}-${lang}-${w}`)
      }
      if (lang === 'en') {
        const text = await page.locator('.page').first().innerText()
        const bad = text.split('\n').filter((l) => czech.test(l) && !/Přepážky|Pasy|Default|čeština/.test(l))
        if (bad.length) fail(`${name} en shows Czech: ${bad.join(' | ')}`)
      }
    }
    await h.setLanguage('cs')
    await page.setViewportSize({ width: 1366, height: 768 })
  }

  // The list: the built-in group.
  await h.menu('groups')
  await page.locator('[data-test="group-open-Default"]').waitFor()
  await shots('groups-list')
  const workstation = startWorkstation(port, 'prepazka-1')
  try {
    await workstation.waitLine('ready')

    // A new group: an empty name and an existing one are refused beside
    // the field; too long a name is cut at 40 characters.
    await page.click('[data-test=group-new]')
    await page.locator('[data-test=group-new-name]').waitFor()
    await page.click('[data-test=group-new-submit]')
    await h.waitText('[data-test=group-new-error-name]', 'Název skupiny je povinný')
    await page.fill('[data-test=group-new-name]', 'default')
    await page.click('[data-test=group-new-submit]')
    await h.waitText('[data-test=group-new-error-name]', 'Skupina s tímto názvem už existuje')
    await page.fill('[data-test=group-new-name]', 'x'.repeat(60))
    if ((await page.inputValue('[data-test=group-new-name]')).length !== 40) fail('the name field takes more than 40 characters')
    await page.fill('[data-test=group-new-name]', 'Přepážky / sever')
    await page.click('[data-test=group-new-submit]')
    await h.waitText('[data-test=group-new-error-name]', 'smí obsahovat písmena')
    await shots('groups-create', async () => page.locator('[data-test=group-new-name]').waitFor())
    await page.fill('[data-test=group-new-name]', 'Přepážky')
    // A double click makes one group.
    await page.dblclick('[data-test=group-new-submit]')
    await page.locator('[data-test=section-general]').waitFor()
    await until('one new group', async () => (await api('/group')).groups.filter((g) => g.name === 'Přepážky').length === 1)
    const created = await groupNamed('Přepážky')
    if (!page.url().includes(created.uuid)) fail(`the new group's page is not open: ${page.url()}`)
    if ((await api('/group')).groups.filter((g) => g.name === 'Přepážky').length !== 1) fail('the double click made two groups')

    // MRZ reading with a dataset, and a file export.
    await page.click('[data-test=section-sources]')
    await page.locator('[data-test=source-MRZ] input').check()
    await page.click('[data-test=section-mrz]')
    await page.locator('[data-test=mrz-quendra] input').check()
    await page.locator('[data-test=mrz-quendra-auto] input').check()
    await page.click('[data-test=dataset-mrz-add]')
    await page.fill('[data-test=dataset-mrz-name-0]', 'Pasy')
    await page.click('[data-test=dataset-mrz-default-0]')
    await page.click('[data-test=section-outputs]')
    await page.locator('[data-test=file-enabled] input').check()
    await page.fill('[data-test=file-path]', '/var/lib/prepazka/export/')
    await page.click('[data-test=group-save]')
    // The refusal stands beside its field, in the page's language.
    await h.waitText('[data-test=error-file-path]', 'nesmí končit lomítkem')
    if ((await groupNamed('Přepážky')).dataOutputFile?.enabled) fail('a refused save was stored')
    await shots('group-refused', async (lang) => h.waitText('[data-test=error-file-path]', lang === 'cs' ? 'lomítkem' : 'slash'))
    await page.fill('[data-test=file-path]', '/var/lib/prepazka/export/{{.ID}}.json')
    // The user goes on while the save is under way: what they type meanwhile
    // stays in the form, unsaved, when the answer comes.
    {
      await whileRequestHeld(page, '**/api/v1/group/*', 'PUT', () => page.click('[data-test=group-save]'), async () => {
        await page.click('[data-test=section-desktop]')
        await page.fill('[data-test=hotkey-windows]', 'control + c')
      })
      await page.locator('[data-test=group-save]:not([disabled])').waitFor({ timeout: WAIT })
      const typed = await page.inputValue('[data-test=hotkey-windows]')
      if (typed !== 'control + c') fail(`the answer of a save put "${typed}" over what was typed meanwhile`)
      if (await page.locator('[data-test=group-revert]').isDisabled()) fail('an edit made during a save counts as saved')
    }
    await until('the saved export', async () => (await groupNamed('Přepážky')).dataOutputFile?.path === '/var/lib/prepazka/export/{{.ID}}.json')
    {
      const g = await groupNamed('Přepážky')
      const mrz = g.datasourceMrz
      if (!g.dataSourceEnabled.includes('MRZ') || !mrz.quendra || !mrz.quendraAutoTrigger || mrz.datasets[0]?.name !== 'Pasy' || mrz.defaultDataSet !== mrz.datasets[0].uuid) {
        fail(`MRZ reading not stored: ${JSON.stringify(g.datasourceMrz)}`)
      }
    }

    // The shortcut: the server's reading beside it; a reserved one refused.
    await page.click('[data-test=section-desktop]')
    await page.fill('[data-test=hotkey-windows]', 'control + c')
    await h.waitText('[data-test=hotkey-windows-reads]', 'Ctrl+C je vyhrazena systémem')
    await page.click('[data-test=group-save]')
    await h.waitText('[data-test=error-hotkey-windows]', 'Zkratka Ctrl+C je vyhrazena systémem')
    await page.fill('[data-test=hotkey-windows]', 'shift + control + k')
    await h.waitText('[data-test=hotkey-windows-reads]', 'Server ji čte jako Ctrl+Shift+K')
    await page.locator('[data-test=desktop-top] input').check()

    // The loopback API refuses a port below 1024 and a short password.
    await page.click('[data-test=section-api]')
    await page.locator('[data-test=api-enabled] input').check()
    await page.fill('[data-test=api-port] input', '80')
    await page.click('[data-test=group-save]')
    await h.waitText('[data-test=error-api-port]', 'Port musí být mezi 1024 a 65535')
    await page.fill('[data-test=api-port] input', '18080')
    await page.locator('[data-test=api-auth] input').check()
    await page.fill('[data-test=api-user]', 'kiosk')
    await page.fill('[data-test=api-password] input', 'kratke')
    await page.click('[data-test=group-save]')
    await h.waitText('[data-test=error-api-password]', 'Heslo musí mít aspoň 8 znaků')
    await page.fill('[data-test=api-password] input', 'Dlouhe-Heslo-9')

    // Identity-service secrets go in once and come back masked.
    await page.click('[data-test=section-identity]')
    await page.fill('[data-test=mojeid-secret] input', 'mojeid-tajemstvi-42')
    await page.click('[data-test=group-save]')
    await until('the saved group', async () => (await groupNamed('Přepážky')).desktop?.windowsHotkey === 'shift + control + k')
    {
      const g = await groupNamed('Přepážky')
      if (g.datasourceCzMojeId.clientSecret !== '********' || g.dataOutputApiServer.authPassword !== '********') fail('a secret came back in the clear')
      if (g.dataOutputApiServer.port !== 18080 || !g.desktop.alwaysOnTop) fail(`the API and window settings were not stored: ${JSON.stringify(g.desktop)}`)
      // A read sees the group as soon as it is changed in memory; the file is written just after.
      await until('the secret in the stored file', () =>
        h.server.readConfig().groups.find((x) => x.uuid === g.uuid)?.datasourceCzMojeId?.clientSecret === 'mojeid-tajemstvi-42')
    }
    await until('the masked field', async () => (await page.inputValue('[data-test=mojeid-secret] input')) === '********')

    // Every section, both languages, both widths.
    for (const s of ['general', 'sources', 'mrz', 'scanner', 'outputs', 'api', 'desktop', 'identity']) {
      await page.click(`[data-test=section-${s}]`)
      await shots(`group-${s}`)
    }

    // The workstation arrives in the first group and is moved to the new one.
    await h.menu('devices')
    const desktopRow = page.locator('[data-test=device-list] tr', { hasText: 'WS-prepazka-1' }).first()
    await page.locator('[data-test="device-state-WS-prepazka-1"]').waitFor()
    await h.waitText('[data-test="device-peripherals-WS-prepazka-1:DRIVER"]', 'Quendra QR-100')
    await h.waitText('[data-test="device-state-WS-prepazka-1"]', 'připojeno')
    await shots('devices-arrived')
    await page.click('[data-test="device-move-WS-prepazka-1"]')
    await page.locator('[data-test=device-move-target]').selectOption(created.uuid)
    await page.click('[data-test=device-move-submit]')
    await until('the moved desktop', async () => (await api('/devices')).data.devices.find((d) => d.DeviceID === 'WS-prepazka-1')?.Group === created.uuid)
    await until('the new group in the row', async () => (await desktopRow.textContent()).includes('Přepážky'))
    // Drivers follow their desktop: no move for them.
    if (await page.locator('[data-test="device-move-WS-prepazka-1:DRIVER"]').count()) fail('a driver can be moved')

    // A save of the group reaches the workstation's desktop and driver.
    const desktopBefore = workstation.seen('desktop NEW-CONFIG-AVAILABLE')
    const driverBefore = workstation.seen('driver NEW-CONFIG-AVAILABLE')
    await page.goto(`${base}/#/groups/${created.uuid}`)
    await page.click('[data-test=section-general]')
    await page.locator('[data-test=g-name]').waitFor()
    await page.click('[data-test=section-desktop]')
    await page.locator('[data-test=desktop-top] input').uncheck()
    await page.click('[data-test=group-save]')
    await workstation.waitLine('desktop NEW-CONFIG-AVAILABLE', desktopBefore + 1)
    await workstation.waitLine('driver NEW-CONFIG-AVAILABLE', driverBefore + 1)
    // The desktop then loads the group's new configuration: the window no
    // longer stays on top.
    await until('the desktop\'s new configuration', () =>
      workstation.lines.some((l) => l.startsWith('desktop config ') && l.includes('"groupName":"Přepážky"') && l.includes('"alwaysOnTop":false')))

    // The group's devices, with the first transaction of the counter.
    await page.click('[data-test=group-devices]')
    await page.locator('[data-test="device-state-WS-prepazka-1"]').waitFor()
    await until('the sent passport', async () => {
      const before = workstation.lines.length
      workstation.send('mrz')
      await until('the answer', () => workstation.lines.slice(before).some((l) => l.startsWith('mrz ')))
      return workstation.lines.slice(before).includes('mrz ok')
    })
    await until('the live transaction', async () => {
      await page.click('[data-test=devices-refresh]')
      return (await page.locator('[data-test="device-tx-WS-prepazka-1"]').count()) > 0
    })
    await shots('devices-transaction')
    if ((await page.locator('[data-test=device-list] tbody tr').count()) !== 2) fail('the group\'s list shows other devices')

    // A refused delete: the Default group stays.
    await h.menu('groups')
    await page.click('[data-test="group-delete-Default"]')
    await page.locator('.p-confirmdialog-accept-button').click()
    await page.locator('.p-toast-message', { hasText: 'Skupinu Default nelze smazat' }).waitFor({ timeout: WAIT })
    if (!(await groupNamed('Default'))) fail('the Default group was deleted')

    // Deleting the desktop ends its program first.
    await h.menu('devices')
    await page.click('[data-test="device-delete-WS-prepazka-1"]')
    await page.locator('.p-confirmdialog-accept-button').click()
    await workstation.waitLine('desktop QUIT')
    await until('the deleted desktop', async () => !(await api('/devices')).data.devices.some((d) => d.DeviceID === 'WS-prepazka-1'))
    await until('the list without it', async () => (await page.locator('[data-test="device-state-WS-prepazka-1"]').count()) === 0)

    // A changed form asks before it is left.
    await page.goto(`${base}/#/groups/${created.uuid}`)
    await page.locator('[data-test=g-name]').waitFor()
    await page.fill('[data-test=g-name]', 'Přepážky jih')
    await h.menu('groups')
    await page.locator('.p-confirmdialog').waitFor()
    await page.locator('.p-confirmdialog-reject-button').click()
    if ((await page.inputValue('[data-test=g-name]')) !== 'Přepážky jih') fail('the edit was lost')
    // The server restarts while the page is open: the edit is saved after it.
    await h.server.restart()
    await page.click('[data-test=group-save]')
    await until('the renamed group', async () => !!(await groupNamed('Přepážky jih')))

    // The new group is deleted.
    await h.menu('groups')
    await page.click('[data-test="group-delete-Přepážky jih"]')
    await page.locator('.p-confirmdialog-accept-button').click()
    await until('the deleted group', async () => !(await groupNamed('Přepážky jih')))
    await until('the list without it', async () => (await page.locator('[data-test="group-open-Přepážky jih"]').count()) === 0)
  } finally {
    workstation.stop()
  }
})
