// Wrappers of the bound methods of MainService.
import { call } from './runtime'
import { type SystemColors, type TConfig, toSystemColors, toTConfig } from '../models'

export const MainServiceIds = {
  GetConfig: 1662067674,
  CloseWindowTransactionOnEsc: 405225106,
  CloseWindowTransaction: 73884528,
  CloseWindowPrintQRCZ: 3389779345,
  GetSystemTheme: 601232530,
  GetSystemColors: 2977732305,
  FrontendReady: 164136659,
} as const

export async function GetConfig(): Promise<TConfig> {
  return toTConfig(await call(MainServiceIds.GetConfig))
}
export function CloseWindowTransactionOnEsc(): Promise<void> {
  return call(MainServiceIds.CloseWindowTransactionOnEsc)
}
export function CloseWindowTransaction(): Promise<void> {
  return call(MainServiceIds.CloseWindowTransaction)
}
export function CloseWindowPrintQRCZ(): Promise<void> {
  return call(MainServiceIds.CloseWindowPrintQRCZ)
}
export function GetSystemTheme(): Promise<string> {
  return call(MainServiceIds.GetSystemTheme)
}
export async function GetSystemColors(): Promise<SystemColors> {
  return toSystemColors(await call(MainServiceIds.GetSystemColors))
}
export function FrontendReady(): Promise<void> {
  return call(MainServiceIds.FrontendReady)
}
