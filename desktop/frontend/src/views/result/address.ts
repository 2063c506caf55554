// The address text of the personal-data table, also what its copy button
// copies.
import { isObject, number, text } from './json'

export function addressText(address: unknown): string {
  if (!isObject(address)) return '-'
  const street = text(address, 'street')
  const city = text(address, 'city')
  if (street === '' && city === '') return text(address, 'raw') || '-'
  const lines: string[] = []
  if (street !== '') {
    const house = text(address, 'houseNumber')
    lines.push(`Ulice: ${street}${house !== '' ? ` ${house}` : ''}`)
  }
  if (city !== '') lines.push(`Město: ${city}`)
  const postal = text(address, 'postalCode')
  if (postal !== '') lines.push(`PSČ: ${postal}`)
  const municipality = text(address, 'municipality')
  if (municipality !== '' && municipality !== city) lines.push(`Část obce: ${municipality}`)
  const district = text(address, 'district')
  if (district !== '') lines.push(`Okres: ${district}`)
  const region = text(address, 'region')
  if (region !== '') lines.push(`Kraj: ${region}`)
  const country = text(address, 'country')
  if (country !== '') lines.push(`Země: ${country}`)
  const confidence = number(address, 'confidence')
  if (confidence > 0) {
    const source = text(address, 'source')
    lines.push(`Shoda: ${Math.round(confidence)}%${source !== '' ? ` (${source})` : ''}`)
  }
  const lat = number(address, 'latitude')
  const lon = number(address, 'longitude')
  if (lat !== 0 && lon !== 0) lines.push(`GPS: ${lat.toFixed(6)}, ${lon.toFixed(6)}`)
  return lines.join('\n')
}
