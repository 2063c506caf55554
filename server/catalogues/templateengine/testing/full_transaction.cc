/*
 * Provides one filled-in transaction with fixed values and an export template that reads it. Two
 * helpers supply the repeated address and check results, and FullTransaction places them in the
 * document, its validation results, the output settings and the transaction details. The template
 * reaches these through field paths, so a field renamed on one side has to be renamed on the
 * other: the engine fails on a name that a record lacks.
 */
#include "server/catalogues/templateengine/testing/full_transaction.h"

#include <memory>

namespace kestova::templateengine::testing {

namespace {

// Only the city varies between calls, so two addresses made here differ in that one field; the raw
// text and the district stay the same.
document::Address FullAddress(std::string_view city) {
  document::Address a;
  a.Raw = "Dlouhá 12, 110 00 Praha 1";
  a.Street = "Dlouhá";
  a.HouseNumber = "12";
  a.City = std::string(city);
  a.PostalCode = "110 00";
  a.Country = "CZE";
  a.Region = "Hlavní město Praha";
  a.District = "Praha 1";
  a.Municipality = "Staré Město";
  a.Latitude = 50.0901;
  a.Longitude = 14.4253;
  a.Confidence = 97.5;
  a.Source = "RUIAN";
  return a;
}

// Type and service name are the only parts that vary; the status, message, time and duration are
// the same for each check.
document::ValidationResult Check(std::string_view type, std::string_view service) {
  document::ValidationResult r;
  r.CheckType = std::string(type);
  r.Status = "PASS";
  r.Message = "Document not listed";
  r.Details = "checked";
  r.CheckedAt = lib::Time::DateFixed(2025, 3, 5, 9, 30, 15, 250000000, 3600);
  r.DurationMs = 42;
  r.ServiceName = std::string(service);
  return r;
}

}  // namespace

document::Transaction FullTransaction() {
  document::Transaction t;
  // A reference into t, so what is set through it is part of the returned transaction.
  document::Document& d = t.Document;
  // The export template looks up the key "mrz" with index, so the key must keep this spelling.
  d.RawData = std::map<std::string, std::string>{{"mrz", "IDCZE1234567897<<<<<<<<<<<<<<<"}};
  // Letters outside ASCII here take the template through printf "%q" with more than plain text.
  d.PersonalData.Surname = "Nováková";
  d.PersonalData.GivenNames = "Jana Marie";
  d.PersonalData.DateOfBirth = "1985-07-14";
  d.PersonalData.PlaceOfBirth = "Brno";
  d.PersonalData.Sex = "F";
  d.PersonalData.Nationality = "CZE";
  d.PersonalData.PersonalNumber = "855714/1234";
  d.PersonalData.Title = "Ing.";
  d.PersonalData.MaritalStatus = "married";
  d.PersonalData.Address = FullAddress("Praha");
  d.DocumentDetails.DocumentType = "ID";
  d.DocumentDetails.DocumentNumber = "123456789";
  d.DocumentDetails.IssuingCountry = "CZE";
  d.DocumentDetails.IssuingAuthority = "Magistrát města Brna";
  d.DocumentDetails.DateOfIssue = "2020-01-15";
  d.DocumentDetails.DateOfExpiry = "2030-01-15";
  d.DocumentDetails.ChangeOfData = "none";
  d.DocumentDetails.OfficialRecords = "none";
  d.BiometricData.PortraitPhoto = "data:image/jpeg;base64,/9j/4AAQ";
  d.BiometricData.Signature = "data:image/png;base64,iVBORw0K";
  d.BiometricData.PortraitIsPlaceholder = true;
  // Matches the birth date: on 5 March 2025 the 40th birthday, 14 July, is still to come, so 2025
  // - 1985 - 1 = 39. The flags below follow from it, over 21 and under 60.
  d.PostProcessing.Age = 39;
  d.PostProcessing.AgeOver15 = d.PostProcessing.AgeOver18 = d.PostProcessing.AgeOver21 = true;
  d.PostProcessing.AgeOver60 = d.PostProcessing.AgeOver65 = false;

  auto vr = std::make_shared<document::ValidationResults>();
  vr->TrustScore.Score = 80;
  vr->TrustScore.InitialScore = 100;
  // The one adjustment accounts for the score: 100 - 20 = 80.
  vr->TrustScore.Adjustments.push_back({"EXPIRED_SOON", -20, "EXPIRY_CHECK"});
  vr->DataSourceType = "MRZ";
  document::OnlineCheckResult online;
  // The template reads ServiceName and Status from the check itself although they are set in this
  // nested result, so the described record has to offer them one level up.
  online.ValidationResult = Check("ONLINE", "CZ_STOPLIST_OFFLINE");
  online.DocumentFound = false;
  online.IsValid = true;
  online.Country = "CZE";
  online.ResponseCode = "200";
  // With a single entry, $i takes only the value 0 in the template's loop; the comma between items
  // needs a second one.
  vr->OnlineChecks.push_back(online);
  auto sanctions = std::make_shared<document::SanctionsCheckResult>();
  sanctions->ValidationResult = Check("SANCTIONS", "EU_SANCTIONS");
  sanctions->MatchFound = true;
  // Equal to the score of the only match below; keep the two in step.
  sanctions->HighestMatchScore = 61;
  document::SanctionsMatch match;
  match.EntityID = "EU.123.45";
  match.EntityName = "Jana Novakova";
  match.MatchScore = 61;
  match.MatchedOn = std::vector<std::string>{"name"};
  match.ListSource = "EU";
  sanctions->Matches.push_back(match);
  vr->SanctionsCheck = sanctions;
  auto address = std::make_shared<document::AddressValidationResult>();
  address->ValidationResult = Check("ADDRESS", "GEOCODER");
  address->OriginalAddress = FullAddress("Praha");
  address->ValidatedAddress = FullAddress("Praha 1");
  // Agrees with the two addresses above, whose cities are "Praha" and "Praha 1".
  address->WasModified = true;
  vr->AddressValidation = address;
  vr->GeneralValidations.push_back(Check("EXPIRY", "EXPIRY_CHECK"));
  vr->OverallStatus = "WARNING";
  vr->CanAutoProcess = true;
  // The document shares ownership of the results, so they live on after the local pointer is gone.
  d.ValidationResults = vr;
  d.AdditionalData["source"] = json::Value("kiosk 3");
  d.ScanFront = {0xFF, 0xD8};
  d.ScanBack = {0x89, 0x50};

  document::Output& o = t.Output;
  o.File = "ZmlsZQ==";
  o.FilePortraitPhoto = "cG9ydHJhaXQ=";
  o.FileSignature = "c2lnbmF0dXJl";
  o.FileConfig.Enabled = true;
  o.FileConfig.Path = "C:\\export\\out.json";
  o.FileConfig.WriteMode = "overwrite";
  o.FileConfig.PhotoPath = "C:\\export\\photo.jpg";
  o.FileConfig.PhotoFormat = "jpg";
  o.FileConfig.SignaturePath = "C:\\export\\sig.png";
  o.FileConfig.SignatureFormat = "png";
  o.FileConfig.PostWriteCommand = "notify.exe";
  o.APIServer = "c2VydmVy";
  o.APIServerConfig.Enabled = true;
  o.APIServerConfig.Port = 8765;
  o.APIServerConfig.Endpoint = "/result";
  o.APIServerConfig.RequireAuth = true;
  o.APIServerConfig.APIKey = "key";
  o.APIServerConfig.Synchronous = true;
  o.APIClient = "Y2xpZW50";
  o.APIClientConfig.Enabled = true;
  o.APIClientConfig.URL = "https://crm.example/api";
  o.APIClientConfig.Method = "POST";
  o.APIClientConfig.Headers = "X-Site: 3";
  o.APIClientConfig.Timeout = 30;
  o.APIClientConfig.RetryOnFailure = true;
  o.APIClientConfig.RetryCount = 3;
  o.APIClientConfig.RetryDelay = 5;
  o.APIClientConfig.ValidateServerCert = true;

  document::TransactionInfo& i = t.TransactionInfo;
  i.ID = "2b7e1516-28ae-4d2a-a6f7-15880915ab3c";
  i.CustomTransactionID = "C-77";
  i.CustomTransactionTimestamp = "2025-03-05T09:30:00+01:00";
  i.DatasetUUID = "6f1c3d4e-0000-4000-8000-000000000001";
  // The same source as in the validation results above.
  i.DataSourceType = "MRZ";
  i.DeviceID = "desk-01";
  i.DeviceHostname = "counter-3";
  i.DeviceType = "DESKTOP";
  i.GroupUUID = "6f1c3d4e-0000-4000-8000-000000000002";
  i.IsSpecimen = false;
  i.Status = "COMPLETED";
  i.StatusCheckCount = 4;
  // The times run in order: created at 9:30:00, checks at 9:30:15, last used at 9:31:00 and
  // completed at 9:32:05.
  i.CreatedAt = lib::Time::DateFixed(2025, 3, 5, 9, 30, 0, 0, 3600);
  i.LastUsage = lib::Time::DateFixed(2025, 3, 5, 9, 31, 0, 0, 3600);
  i.CompletedAt = lib::Time::DateFixed(2025, 3, 5, 9, 32, 5, 0, 3600);
  i.Error = "none";
  i.ErrorCode = "0";
  i.Metadata["operator"] = "jnovak";
  i.Log.push_back("created");
  return t;
}

// Exercises the engine on a realistic export: long field paths, a time's Format, if with else,
// with, range, index and a pipe into html. Inside with, the dot is the validation results, so the
// paths there start at TrustScore or OnlineChecks. The dash in {{- removes the white space before
// the action, so the with and its end leave no blank lines. The loop writes its comma before each
// item but the first, which avoids one after the last. The raw string lets the quotes stand
// unescaped.
const std::string_view kExportTemplate = R"({
  "transactionId": "{{.TransactionInfo.ID}}",
  "completedAt": "{{.TransactionInfo.CompletedAt.Format "2006-01-02T15:04:05Z07:00"}}",
  "surname": {{printf "%q" .Document.PersonalData.Surname}},
  "givenNames": {{printf "%q" .Document.PersonalData.GivenNames}},
  "dateOfBirth": "{{.Document.PersonalData.DateOfBirth}}",
  "sex": "{{.Document.PersonalData.Sex}}",
  "nationality": "{{.Document.PersonalData.Nationality}}",
  "address": {
    "street": "{{.Document.PersonalData.Address.Street}} {{.Document.PersonalData.Address.HouseNumber}}",
    "city": "{{.Document.PersonalData.Address.City}}",
    "postalCode": "{{.Document.PersonalData.Address.PostalCode}}"
  },
  "document": {
    "type": "{{.Document.DocumentDetails.DocumentType}}",
    "number": "{{.Document.DocumentDetails.DocumentNumber}}",
    "expiry": "{{.Document.DocumentDetails.DateOfExpiry}}"
  },
  "adult": {{if .Document.PostProcessing.AgeOver18}}true{{else}}false{{end}},
  "age": {{.Document.PostProcessing.Age}},
  {{- with .Document.ValidationResults}}
  "score": {{.TrustScore.Score}},
  "status": "{{.OverallStatus}}",
  "checks": [{{range $i, $c := .OnlineChecks}}{{if $i}},{{end}}
    {"service": "{{$c.ServiceName}}", "status": "{{$c.Status}}", "found": {{$c.DocumentFound}}}{{end}}
  ],
  {{- end}}
  "mrz": {{printf "%q" (index .Document.RawData "mrz")}},
  "device": "{{.TransactionInfo.DeviceHostname | html}}"
}
)";

}  // namespace kestova::templateengine::testing
