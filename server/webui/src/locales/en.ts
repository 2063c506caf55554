import type cs from './cs'

const en: typeof cs = {
  app: { title: 'Kestova server administration', loading: 'Loading…' },
  menu: { dashboard: 'Overview', config: 'Configuration', templates: 'Templates', translations: 'Translations', specimens: 'Document specimens' },
  header: { user: 'Signed in: {user}', language: 'Language', logout: 'Log out', live: 'Live notifications', offline: 'Connection lost, reconnecting…' },
  users: { admin: 'administrator', support: 'support' },
  common: {
    save: 'Save', cancel: 'Cancel', delete: 'Delete', edit: 'Edit', close: 'Close', refresh: 'Refresh', yes: 'Yes', no: 'No',
    import: 'Import', export: 'Export', create: 'New', name: 'Name', description: 'Description', actions: 'Actions',
    done: 'Done', info: 'Information', warning: 'Warning', saved: 'Saved', error: 'Error', confirm: 'Confirmation', empty: 'No records',
  },
  login: {
    title: 'Sign in', user: 'User', password: 'Password', submit: 'Sign in',
    hint: 'Support staff sign in as "support" with the password of the support login ID.',
  },
  changePassword: {
    title: 'Change the initial password',
    intro: 'You signed in with the initial password. Set a password of your own before you go on.',
    password: 'New password', repeat: 'Repeat the new password', submit: 'Change password',
    mismatch: 'The passwords differ', tooShort: 'The password must have at least 8 characters', done: 'The password has been changed',
  },
  dashboard: {
    health: 'Server health', ready: 'Readiness', database: 'Database', service: 'Service', version: 'Version', time: 'Server time',
    computerId: 'Computer ID', installationId: 'Installation ID', none: '(not set)',
    ok: 'OK', notReady: 'Not ready',
    support: 'Support login', supportIntro: 'Generates an ID whose password support staff know. A new ID invalidates the previous one.',
    generate: 'Generate support login ID', supportId: 'Support login ID', expires: 'Valid until', validity: 'Valid for {hours} h',
    badges: 'Notices',
  },
  config: {
    title: 'Server configuration',
    listener: 'Listener', addresses: 'Listening addresses', addressesHint: 'Choose the addresses on which the server accepts connections.',
    port: 'Port', tls: 'TLS', certs: 'Server certificates', tlsVersions: 'TLS versions', expired: 'expired', validTo: 'valid to {date}',
    noCerts: 'No stored certificate is fit for the server.',
    admin: 'Administrator', user: 'User name', password: 'New password', passwordHint: 'Leave empty to keep the password.',
    logging: 'Logging and transactions', logLevel: 'Log level', saveTransactions: 'Save transactions', idleTime: 'Transaction idle time (min)',
    remote: 'Remote support', remoteEnabled: 'Remote support enabled', remoteToken: 'Remote support token',
    groups: 'Times and limits (read only)', ttl: 'Validity', timeouts: 'Timeouts', intervals: 'Intervals', retention: 'Retention', thresholds: 'Thresholds', delays: 'Delays',
    saved: 'The configuration has been saved', redirect: 'The server restarts on its new address, redirecting to {url}…',
    raw: 'Configuration file', rawView: 'Show the stored configuration', reload: 'Reload from file', overwrite: 'Overwrite file',
    reloadConfirm: 'Load the configuration again from config.json? Unsaved changes of the form are lost.',
    overwriteConfirm: 'Overwrite config.json with the server\'s current values?',
    reloadedLive: 'The configuration was changed elsewhere; the form has been reloaded.',
    logLevels: { debug: 'debug', info: 'info', warn: 'warn – warnings', error: 'error – errors' },
  },
  templates: {
    title: 'Output templates', saved: 'The template has been saved', format: 'Format', usage: 'Usage', updated: 'Changed', unused: 'unused',
    newName: 'Name of the new template', editor: 'Template editor', content: 'Content', fields: 'Data fields', fieldsHint: 'Click to insert the path at the cursor.',
    try: 'Try', result: 'Test result', errorAt: 'Error on line {line}', deleteConfirm: 'Delete the template "{name}"?',
    importDone: 'The template "{name}" has been imported', back: 'Back to the list', noTemplates: 'No templates yet. Create the first one.',
  },
  translations: {
    title: 'Translation tables', entries: 'Entries', key: 'Key', value: 'Value', addEntry: 'Add entry', newTable: 'New table',
    editor: 'Table', deleteConfirm: 'Delete the translation table "{name}"?', importFormat: 'File format', saved: 'The table has been saved',
    importDone: 'The table "{name}" has been imported', noTables: 'No tables yet.', select: 'Choose a table from the list or create a new one.',
  },
  specimens: {
    title: 'Document specimens', person: 'Person', documents: 'Documents', enabled: 'Enabled', disabled: 'Disabled', newSpecimen: 'New specimen',
    firstName: 'First name', lastName: 'Last name', dateOfBirth: 'Date of birth', datePlaceholder: 'YYYY-MM-DD', sex: 'Sex', address: 'Address', birthNumber: 'Birth number',
    placeOfBirth: 'Place of birth', nationality: 'Nationality', personTitle: 'Title', maritalStatus: 'Marital status',
    portrait: 'Portrait', signature: 'Signature', choosePicture: 'Choose from the server', upload: 'Upload a file', remove: 'Remove',
    docType: 'Document type', docNumber: 'Document number', issueDate: 'Issued', expiryDate: 'Valid to', authority: 'Issued by', addDocument: 'Add document',
    generator: 'Specimen generator', age: 'Age', czEdoklady: 'Identity card (eDoklady)', passport: 'Passport', generate: 'Generate',
    generated: 'The specimen "{name}" has been generated', saved: 'The specimen has been saved', deleteConfirm: 'Delete the specimen "{name}"?', importDone: 'The specimen "{name}" has been imported',
    noSpecimens: 'No specimens yet.', detail: 'Document specimen', noPictures: 'The server has no pictures (folders faces and signatures).', male: 'male', female: 'female',
  },
}

export default en
