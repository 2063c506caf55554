// The server's menu badge labels (GET /api/v1/badges sends them in Czech)
// and the keys that say them in the page's language; an unknown label is
// shown as sent.
export const badgeLabelKeys: Record<string, string> = {
  'Certifikát s problémem': 'badges.certificate',
  'Certifikáty s problémy': 'badges.certificates',
  'Chybový záznam': 'badges.errorEntry',
  'Chybové záznamy': 'badges.errorEntries',
  'Varovný záznam': 'badges.warningEntry',
  'Varovné záznamy': 'badges.warningEntries',
  'Crash report': 'badges.crashReport',
  'Crash reporty': 'badges.crashReports',
  'Žádné šablony': 'badges.noTemplates',
  'Žádné zálohy': 'badges.noBackups',
}

export function badgeTitle(label: string, t: (key: string) => string): string {
  const key = badgeLabelKeys[label]
  return key ? t(key) : label
}
