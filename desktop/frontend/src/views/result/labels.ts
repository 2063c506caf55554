// Row labels of the personal-data and document tables; any other key is
// shown as it is.

export const personalLabels: Record<string, string> = {
  surname: 'Příjmení',
  givenNames: 'Jméno',
  dateOfBirth: 'Datum narození',
  placeOfBirth: 'Místo narození',
  sex: 'Pohlaví',
  nationality: 'Státní občanství',
  personalNumber: 'Rodné číslo',
  title: 'Titul',
  maritalStatus: 'Rodinný stav',
  address: 'Trvalý pobyt',
}

export const documentLabels: Record<string, string> = {
  documentType: 'Typ dokladu',
  documentNumber: 'Číslo dokladu',
  issuingAuthority: 'Vydal',
  issuingCountry: 'Stát vydání',
  dateOfIssue: 'Datum vydání',
  dateOfExpiry: 'Platnost do',
}

function own(table: Record<string, string>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined
}

export function personalLabel(key: string): string {
  return own(personalLabels, key) ?? key
}

export function documentLabel(key: string): string {
  return own(documentLabels, key) ?? key
}
