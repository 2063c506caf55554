// Which field of the configuration form a refusal of PUT /api/v1/config
// belongs to, read from the server's text. Texts that name no field belong
// to the form as a whole ("").
export type ConfigField =
  | 'grpcServerAddress'
  | 'grpcServerPort'
  | 'grpcServerCerts'
  | 'grpcServerTlsVersions'
  | 'logLevel'
  | 'user'
  | 'password'
  | ''

const rules: Array<[RegExp, ConfigField]> = [
  [/^grpcServerAddress|^invalid IP address|^cannot combine/, 'grpcServerAddress'],
  [/^grpcServerPort/, 'grpcServerPort'],
  [/TLS certificate|^certificate '|^failed to (decode|parse) certificate/, 'grpcServerCerts'],
  [/TLS version/, 'grpcServerTlsVersions'],
  [/log level/, 'logLevel'],
  [/^username/, 'user'],
  [/^password|^failed to change password/, 'password'],
]

export function configErrorField(text: string): ConfigField {
  for (const [re, field] of rules) if (re.test(text)) return field
  return ''
}
