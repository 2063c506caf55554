// The page-side records, built from the JSON of the bound calls and data
// routes. A key that the JSON leaves out takes its default: empty text,
// false, 0, an empty list or an empty record; times default to none.

type Json = Record<string, unknown>

function obj(v: unknown): Json {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {}
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}
function bool(v: unknown): boolean {
  return typeof v === 'boolean' ? v : false
}
function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}
function list<T>(v: unknown, of: (x: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(of) : []
}
function time(v: unknown): string | undefined {
  return typeof v === 'string' && v !== '' ? v : undefined
}
function strings(v: unknown): string[] {
  return list(v, str)
}

export interface TConfig {
  serverUrl: string
  validateCert: boolean
  logLevel: string
}
export function toTConfig(v: unknown): TConfig {
  const o = obj(v)
  return { serverUrl: str(o.serverUrl), validateCert: bool(o.validateCert), logLevel: str(o.logLevel) }
}

export interface SystemColors {
  theme: string
  accentColor: string
  accentLight: string
  accentDark: string
}
export function toSystemColors(v: unknown): SystemColors {
  const o = obj(v)
  return {
    theme: str(o.theme),
    accentColor: str(o.accentColor),
    accentLight: str(o.accentLight),
    accentDark: str(o.accentDark),
  }
}

export interface TransactionInitialInfo {
  createdAt: string
  dataSourceId: string
  datasetUuid: string
  message: string
  qrCode: string
  qrCodeValidTo: string
  image: string
  status: string
}
export function toTransactionInitialInfo(v: unknown): TransactionInitialInfo {
  const o = obj(v)
  return {
    createdAt: str(o.createdAt),
    dataSourceId: str(o.dataSourceId),
    datasetUuid: str(o.datasetUuid),
    message: str(o.message),
    qrCode: str(o.qrCode),
    qrCodeValidTo: str(o.qrCodeValidTo),
    image: str(o.image),
    status: str(o.status),
  }
}

export interface Dataset {
  uuid: string
  displayName: string
  isVirtualSpecimen: boolean
  isDefault: boolean
}
export function toDataset(v: unknown): Dataset {
  const o = obj(v)
  return {
    uuid: str(o.uuid),
    displayName: str(o.displayName),
    isVirtualSpecimen: bool(o.isVirtualSpecimen),
    isDefault: bool(o.isDefault),
  }
}

export interface Datasource {
  id: string
  displayName: string
  displayDescription: string
  iconPng: string
  datasets: Dataset[]
}
export function toDatasource(v: unknown): Datasource {
  const o = obj(v)
  return {
    id: str(o.id),
    displayName: str(o.displayName),
    displayDescription: str(o.displayDescription),
    iconPng: str(o.iconPng),
    datasets: list(o.datasets, toDataset),
  }
}

export interface Address {
  raw: string
  street: string
  houseNumber: string
  city: string
  postalCode: string
  country: string
  region: string
  district: string
  municipality: string
  latitude: number
  longitude: number
  confidence: number
  source: string
}
export function toAddress(v: unknown): Address {
  const o = obj(v)
  return {
    raw: str(o.raw),
    street: str(o.street),
    houseNumber: str(o.houseNumber),
    city: str(o.city),
    postalCode: str(o.postalCode),
    country: str(o.country),
    region: str(o.region),
    district: str(o.district),
    municipality: str(o.municipality),
    latitude: num(o.latitude),
    longitude: num(o.longitude),
    confidence: num(o.confidence),
    source: str(o.source),
  }
}

export interface PersonalData {
  surname: string
  givenNames: string
  dateOfBirth: string
  placeOfBirth: string
  sex: string
  nationality: string
  personalNumber: string
  title: string
  maritalStatus: string
  address: Address
}
export function toPersonalData(v: unknown): PersonalData {
  const o = obj(v)
  return {
    surname: str(o.surname),
    givenNames: str(o.givenNames),
    dateOfBirth: str(o.dateOfBirth),
    placeOfBirth: str(o.placeOfBirth),
    sex: str(o.sex),
    nationality: str(o.nationality),
    personalNumber: str(o.personalNumber),
    title: str(o.title),
    maritalStatus: str(o.maritalStatus),
    address: toAddress(o.address),
  }
}

export interface DocumentDetails {
  documentType: string
  documentNumber: string
  issuingCountry: string
  issuingAuthority: string
  dateOfIssue: string
  dateOfExpiry: string
  changeOfData: string
  officialRecords: string
}
export function toDocumentDetails(v: unknown): DocumentDetails {
  const o = obj(v)
  return {
    documentType: str(o.documentType),
    documentNumber: str(o.documentNumber),
    issuingCountry: str(o.issuingCountry),
    issuingAuthority: str(o.issuingAuthority),
    dateOfIssue: str(o.dateOfIssue),
    dateOfExpiry: str(o.dateOfExpiry),
    changeOfData: str(o.changeOfData),
    officialRecords: str(o.officialRecords),
  }
}

export interface BiometricData {
  portraitPhoto: string
  signature: string
}
export function toBiometricData(v: unknown): BiometricData {
  const o = obj(v)
  return { portraitPhoto: str(o.portraitPhoto), signature: str(o.signature) }
}

export interface PostProcessing {
  age: number
  ageOver15: boolean
  ageOver18: boolean
  ageOver21: boolean
  ageOver60: boolean
  ageOver65: boolean
}
export function toPostProcessing(v: unknown): PostProcessing {
  const o = obj(v)
  return {
    age: num(o.age),
    ageOver15: bool(o.ageOver15),
    ageOver18: bool(o.ageOver18),
    ageOver21: bool(o.ageOver21),
    ageOver60: bool(o.ageOver60),
    ageOver65: bool(o.ageOver65),
  }
}

export interface ScoreAdjustment {
  reason: string
  delta: number
  source: string
}
export function toScoreAdjustment(v: unknown): ScoreAdjustment {
  const o = obj(v)
  return { reason: str(o.reason), delta: num(o.delta), source: str(o.source) }
}

export interface TrustScore {
  score: number
  initialScore: number
  adjustments: ScoreAdjustment[]
}
export function toTrustScore(v: unknown): TrustScore {
  const o = obj(v)
  return { score: num(o.score), initialScore: num(o.initialScore), adjustments: list(o.adjustments, toScoreAdjustment) }
}

export interface OnlineCheckResult {
  checkType: string
  status: string
  message: string
  details: Json
  checkedAt?: string
  durationMs: number
  serviceName: string
  documentFound: boolean
  isValid: boolean
  country: string
  responseCode: string
}
export function toOnlineCheckResult(v: unknown): OnlineCheckResult {
  const o = obj(v)
  return {
    checkType: str(o.checkType),
    status: str(o.status),
    message: str(o.message),
    details: obj(o.details),
    checkedAt: time(o.checkedAt),
    durationMs: num(o.durationMs),
    serviceName: str(o.serviceName),
    documentFound: bool(o.documentFound),
    isValid: bool(o.isValid),
    country: str(o.country),
    responseCode: typeof o.responseCode === 'number' ? String(o.responseCode) : str(o.responseCode),
  }
}

export interface SanctionsMatch {
  entityId: string
  entityName: string
  matchScore: number
  matchedOn: string[]
  listSource: string
}
export function toSanctionsMatch(v: unknown): SanctionsMatch {
  const o = obj(v)
  return {
    entityId: str(o.entityId),
    entityName: str(o.entityName),
    matchScore: num(o.matchScore),
    matchedOn: strings(o.matchedOn),
    listSource: str(o.listSource),
  }
}

export interface SanctionsCheckResult {
  status: string
  message: string
  checkedAt?: string
  matchFound: boolean
  highestMatchScore: number
  matches: SanctionsMatch[]
}
export function toSanctionsCheckResult(v: unknown): SanctionsCheckResult {
  const o = obj(v)
  return {
    status: str(o.status),
    message: str(o.message),
    checkedAt: time(o.checkedAt),
    matchFound: bool(o.matchFound),
    highestMatchScore: num(o.highestMatchScore),
    matches: list(o.matches, toSanctionsMatch),
  }
}

export interface AddressValidationResult {
  status: string
  message: string
  checkedAt?: string
  originalAddress: Address
  validatedAddress: Address
  wasModified: boolean
}
export function toAddressValidationResult(v: unknown): AddressValidationResult {
  const o = obj(v)
  return {
    status: str(o.status),
    message: str(o.message),
    checkedAt: time(o.checkedAt),
    originalAddress: toAddress(o.originalAddress),
    validatedAddress: toAddress(o.validatedAddress),
    wasModified: bool(o.wasModified),
  }
}

export interface ValidationResult {
  checkType: string
  status: string
  message: string
  details: Json
}
export function toValidationResult(v: unknown): ValidationResult {
  const o = obj(v)
  return { checkType: str(o.checkType), status: str(o.status), message: str(o.message), details: obj(o.details) }
}

export interface ValidationResults {
  trustScore: TrustScore
  dataSourceType: string
  onlineChecks: OnlineCheckResult[]
  sanctionsCheck?: SanctionsCheckResult
  addressValidation?: AddressValidationResult
  generalValidations: ValidationResult[]
  overallStatus: string
  canAutoProcess: boolean
}
export function toValidationResults(v: unknown): ValidationResults {
  const o = obj(v)
  return {
    trustScore: toTrustScore(o.trustScore),
    dataSourceType: str(o.dataSourceType),
    onlineChecks: list(o.onlineChecks, toOnlineCheckResult),
    sanctionsCheck: o.sanctionsCheck ? toSanctionsCheckResult(o.sanctionsCheck) : undefined,
    addressValidation: o.addressValidation ? toAddressValidationResult(o.addressValidation) : undefined,
    generalValidations: list(o.generalValidations, toValidationResult),
    overallStatus: str(o.overallStatus),
    canAutoProcess: bool(o.canAutoProcess),
  }
}

export interface Document {
  rawData: Json
  personalData: PersonalData
  documentDetails: DocumentDetails
  biometricData: BiometricData
  postProcessing: PostProcessing
  validationResults: ValidationResults
  additionalData: Json
}
export function toDocument(v: unknown): Document {
  const o = obj(v)
  return {
    rawData: obj(o.rawData),
    personalData: toPersonalData(o.personalData),
    documentDetails: toDocumentDetails(o.documentDetails),
    biometricData: toBiometricData(o.biometricData),
    postProcessing: toPostProcessing(o.postProcessing),
    validationResults: toValidationResults(o.validationResults),
    additionalData: obj(o.additionalData),
  }
}

export interface TransactionStatusResponse {
  status: string
  statusInt: number
  message: string
  data: Document
}
export function toTransactionStatusResponse(v: unknown): TransactionStatusResponse {
  const o = obj(v)
  return { status: str(o.status), statusInt: num(o.statusInt), message: str(o.message), data: toDocument(o.data) }
}
