// The store-initialisation command.
#include "database/relational/initialise_store_command.h"

#include "database/relational/schema.h"
#include "database/relational/system_command.h"
#include "database/store/generic_reader.h"
#include "database/store/generic_writer.h"
#include "general/runtime/debug_log.h"
#include "generic/message.h"

namespace relationaldb {

namespace {

// Carries a requested schema version as an IRS token element, compares it with the version in the
// store and, unless only verifying, creates the schema when they differ. toToken writes the same
// two fields, in the same order, that the reader constructor takes back. A query calls
// createTokeniser in its constructor, before the run, so the value that executeSql selects is in
// storedVersion by the time it is compared.
const char T_IRS[] = "IRS";
const char T_DataVersion[] = "DataVersion";
const char T_VerifyOnly[] = "VerifyOnly";
const char kReadVersion[] = "SELECT SchemaVersion FROM Configuration;";

}  // namespace

InitialiseRelationalStoreCommand::InitialiseRelationalStoreCommand(std::unique_ptr<GenericReader>& reader) {
    dataVersion = reader->expectString(T_DataVersion);
    verifyOnly = reader->expectInteger(T_VerifyOnly) != 0;
}

InitialiseRelationalStoreCommand::InitialiseRelationalStoreCommand(const std::string& version, bool verify)
    : dataVersion(version), verifyOnly(verify) {}

void InitialiseRelationalStoreCommand::toToken(std::unique_ptr<GenericWriter>& writer) const {
    // Held until the method returns, so both fields land inside the IRS element.
    std::unique_ptr<GenericWriter::Helper> scope = writer->write(T_IRS);
    writer->writeString(T_DataVersion, dataVersion);
    writer->writeInteger(T_VerifyOnly, verifyOnly ? 1 : 0);
}

Message InitialiseRelationalStoreCommand::executeSql(Query* query) const {
    try {
        Message read = query->executeSql(kReadVersion);
        // Success is tested first, because a failed read may have left storedVersion unset.
        if (read.success() && storedVersion == dataVersion) return read;
        if (verifyOnly) {
            // Clients may act on this success, so a differing version is only logged.
            if (read.success())
                Debug::Logger::getLogger().writeLn(5, "IRS verify: stored schema version '%s', expected '%s'",
                                                   storedVersion.c_str(), dataVersion.c_str());
            return read;
        }
        // A failed read also ends here, for example when the Configuration table does not exist
        // yet.
        return createSchema(*query, dataVersion);
    } catch (const Message& failure) {
        return failure;
    }
}

Message InitialiseRelationalStoreCommand::executeSproc(StoredProcedureQuery*) const {
    zyl_assert_fn("!NLS_(\"SPROCs not supported by this command\")", "../database/InitialiseRelationalStoreCommand",
                  153);
    return Message();
}

ResultTokeniser* InitialiseRelationalStoreCommand::createTokeniser(std::string&) const {
    return new CopyScalarResult(storedVersion);
}

}  // namespace relationaldb
