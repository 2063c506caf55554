// Wrappers of the bound methods of API that the pages call.
import { call } from './runtime'
import { type TransactionInitialInfo, toTransactionInitialInfo } from '../models'

export const APIIds = {
  StartOnlineTransaction: 3351141521,
  StartedTransactionInitialInfo: 4225049161,
  CompleteTransaction: 8632881,
  ExportData: 4200284686,
  GetCurrentCzEdokladyQRValidTo: 2351044791,
  RegenerateCzEdokladyQR: 2027264763,
  GetSystemLocale: 1363023375,
} as const

export function StartOnlineTransaction(datasetUuid: string): Promise<void> {
  return call(APIIds.StartOnlineTransaction, datasetUuid)
}
export async function StartedTransactionInitialInfo(): Promise<TransactionInitialInfo> {
  return toTransactionInitialInfo(await call(APIIds.StartedTransactionInitialInfo))
}
export function CompleteTransaction(): Promise<void> {
  return call(APIIds.CompleteTransaction)
}
export function ExportData(): Promise<void> {
  return call(APIIds.ExportData)
}
export function GetCurrentCzEdokladyQRValidTo(): Promise<string> {
  return call(APIIds.GetCurrentCzEdokladyQRValidTo)
}
export function RegenerateCzEdokladyQR(): Promise<void> {
  return call(APIIds.RegenerateCzEdokladyQR)
}
export function GetSystemLocale(): Promise<string> {
  return call(APIIds.GetSystemLocale)
}
