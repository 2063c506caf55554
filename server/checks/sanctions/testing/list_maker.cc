/*
 * Builds a list as XML text in memory: the head, a block of elements for each person, an extra
 * block after some of them, and the closing tag. Nothing is random: the varying values are
 * computed from the loop index, so a test can work out what person i looks like, and equal counts
 * give equal text. The text is joined by plain formatting without an XML library, so a date passed
 * in must already be valid inside an attribute value.
 */
#include "server/checks/sanctions/testing/list_maker.h"

#include <cstdio>

namespace kestova::server::sanctions_testing {

std::string ListHead(const std::string& generationDate) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<export xmlns=\"http://eu.europa.ec/fpi/fsd/export\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" generationDate=\"" +
         generationDate + "\" globalFileId=\"151111\">\n";
}

std::string GeneratedList(int persons) {
  // The sizes of these two tables, eight and six, are repeated as the moduli in the argument list
  // below and must change with them.
  static const char* kCyrillic[] = {"Иван", "Пётр", "Сергей", "Алексей", "Николай", "Дмитрий", "Щербаков", "Юрий"};
  static const char* kHan[] = {"北京", "王伟", "李娜", "张敏", "刘洋", "陈静"};
  std::string out = ListHead();
  // An estimate that saves regrowing; the string still grows past it if needed. The count must not
  // be negative: the cast would make it a huge size and reserve would throw. Zero gives just the
  // head and the tail.
  out.reserve(static_cast<std::size_t>(persons) * 1800);
  // Holds one entry at a time. snprintf cuts longer text off silently, which would leave broken
  // XML, so a longer template may need a larger buffer.
  char buf[4096];
  for (int i = 0; i < persons; ++i) {
    // Arguments must follow the order of the placeholders. For i = 10 the aliases are "Person10
    // Surname10", "Сергей Пётр 10" and "刘洋", and the birth date is 1960-11-11. Days stop at 28 so
    // that they exist in every month. Each kind of element has its own base for logicalId, which
    // keeps the ids distinct up to 50000 persons.
    std::snprintf(
        buf, sizeof buf,
        "<sanctionEntity designationDetails=\"\" unitedNationId=\"\" euReferenceNumber=\"EU.%d.%d\" logicalId=\"%d\">\n"
        "<regulation regulationType=\"amendment\" organisationType=\"council\" publicationDate=\"2022-03-15\" "
        "entryIntoForceDate=\"2022-03-15\" numberTitle=\"2022/427 (OJ L87)\" programme=\"UKR\" logicalId=\"%d\">\n"
        "<publicationUrl>http://eur-lex.europa.eu/legal-content/EN/TXT/PDF/?uri=OJ:L:2022:087I:FULL</publicationUrl>\n"
        "</regulation>\n"
        "<subjectType code=\"person\" classificationCode=\"P\"/>\n"
        "<nameAlias firstName=\"Person%d\" middleName=\"\" lastName=\"Surname%d\" wholeName=\"Person%d Surname%d\" "
        "function=\"Member of the State Duma\" gender=\"M\" title=\"\" nameLanguage=\"EN\" strong=\"true\" "
        "regulationLanguage=\"en\" logicalId=\"%d\"/>\n"
        "<nameAlias firstName=\"\" middleName=\"\" lastName=\"\" wholeName=\"%s %s %d\" function=\"\" gender=\"M\" "
        "title=\"\" nameLanguage=\"RU\" strong=\"true\" regulationLanguage=\"ru\" logicalId=\"%d\"/>\n"
        "<nameAlias firstName=\"\" middleName=\"\" lastName=\"\" wholeName=\"%s\" function=\"\" gender=\"M\" "
        "title=\"\" nameLanguage=\"ZH\" strong=\"false\" regulationLanguage=\"zh\" logicalId=\"%d\"/>\n"
        "<citizenship region=\"\" countryIso2Code=\"RU\" countryDescription=\"RUSSIAN FEDERATION\" logicalId=\"%d\"/>\n"
        "<birthdate circa=\"false\" calendarType=\"GREGORIAN\" city=\"Moscow\" zipCode=\"\" birthdate=\"%d-%02d-%02d\" "
        "dayOfMonth=\"%d\" monthOfYear=\"%d\" year=\"%d\" region=\"\" place=\"\" countryIso2Code=\"RU\" "
        "countryDescription=\"RUSSIAN FEDERATION\" logicalId=\"%d\"/>\n"
        "<identification diplomatic=\"false\" knownExpired=\"false\" knownFalse=\"false\" reportedLost=\"false\" "
        "revokedByIssuer=\"false\" issuedBy=\"\" latinNumber=\"\" nameOnDocument=\"\" number=\"P%d\" region=\"\" "
        "countryIso2Code=\"RU\" countryDescription=\"RUSSIAN FEDERATION\" identificationTypeCode=\"passport\" "
        "identificationTypeDescription=\"National passport\" logicalId=\"%d\"/>\n"
        "</sanctionEntity>\n",
        i / 100, i, 100000 + i, 200000 + i, i, i, i, i, 300000 + i, kCyrillic[i % 8], kCyrillic[(i / 8) % 8], i,
        400000 + i, kHan[i % 6], 500000 + i, 600000 + i, 1950 + i % 50, 1 + i % 12, 1 + i % 28, 1 + i % 28, 1 + i % 12,
        1950 + i % 50, 700000 + i, i, 800000 + i);
    out += buf;
    // Starts with i = 0, so 25 persons bring three enterprises, after persons 0, 10 and 20. The
    // buffer can be reused because the person's text is already in the result.
    if (i % 10 == 0) {
      std::snprintf(buf, sizeof buf,
                    "<sanctionEntity euReferenceNumber=\"EU.E.%d\" logicalId=\"%d\">\n"
                    "<subjectType code=\"enterprise\" classificationCode=\"E\"/>\n"
                    "<nameAlias wholeName=\"Enterprise %d LLC\" logicalId=\"%d\"/>\n"
                    "</sanctionEntity>\n",
                    i, 900000 + i, i, 950000 + i);
      out += buf;
    }
  }
  out += kListTail;
  return out;
}

}  // namespace kestova::server::sanctions_testing
