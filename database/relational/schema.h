// The relational store's schema: the table and column name constants the
// commands build their SQL from, the columns a filter may name, and the
// statements that create the schema in an empty store. An existing store
// written with this schema must stay readable, so names and declared types
// never change.
#pragma once

#include <string>

class Message;

namespace discussion {

extern const std::string TABLE_OBJECTDISCUSSION;  // "ObjectDiscussion"
extern const std::string TABLE_DISCUSSION;  // "Discussion"
extern const std::string TABLE_COMMENT;  // "Comment"

// ObjectDiscussion: links a discussion to the database object it is about.
extern const std::string OD_FIELD_ID;
extern const std::string OD_FIELD_MODULEINDEX;
extern const std::string OD_FIELD_ABSNO;
extern const std::string OD_FIELD_EXTERNALID;
extern const std::string OD_FIELD_DISCUSSIONID;

// Discussion: one row per discussion.
extern const std::string FIELD_ID;
extern const std::string FIELD_SUMMARY;
extern const std::string FIELD_CREATEDBYUSERNAME;
extern const std::string FIELD_CREATEDBYFULLNAME;
extern const std::string FIELD_CREATEDBYID;
extern const std::string FIELD_CREATEDON;
extern const std::string FIELD_CREATEDOBJECTTIMESTAMP;  // "CreateObjectTimestamp"
extern const std::string FIELD_LASTMODIFIEDON;
extern const std::string FIELD_LASTMODIFIEDBYUSERNAME;
extern const std::string FIELD_LASTMODIFIEDBYFULLNAME;
extern const std::string FIELD_LASTMODIFIEDBYID;
extern const std::string FIELD_LASTMODIFIEDOBJECTTIMESTAMP;
extern const std::string FIELD_FIRSTVERSIONINDEX;
extern const std::string FIELD_LASTVERSIONINDEX;
extern const std::string FIELD_NEXTCOMMENTSEQUENCENUMBER;
extern const std::string FIELD_STATUS;
extern const std::string FIELD_ARCHIVEDDISCUSSIONID;
extern const std::string FIELD_ARCHIVELOCK;
extern const std::string FIELD_PARENTCOMMENTDISCUSSIONID;
extern const std::string FIELD_PARENTCOMMENTSEQUENCENUMBER;

// Comment: one row per comment.
extern const std::string COMMENT_FIELD_ID;
extern const std::string COMMENT_FIELD_EXTERNALID;
extern const std::string COMMENT_FIELD_TEXT;
extern const std::string COMMENT_FIELD_VERSIONINDEX;
extern const std::string COMMENT_FIELD_WASCURRENT;
extern const std::string COMMENT_FIELD_CREATEDBYUSERNAME;
extern const std::string COMMENT_FIELD_CREATEDBYFULLNAME;
extern const std::string COMMENT_FIELD_CREATEDBYID;
extern const std::string COMMENT_FIELD_CREATEDON;
extern const std::string COMMENT_FIELD_CREATEDOBJECTTIMESTAMP;  // "LastModifiedByObjectTimestamp"
extern const std::string COMMENT_FIELD_DISCUSSIONID;
extern const std::string COMMENT_FIELD_SEQUENCENUMBER;
extern const std::string COMMENT_FIELD_LEAVEDISCUSSIONOPEN;

}  // namespace discussion

namespace relationaldb {

class Query;

// The schema's own spelling of a column of ObjectDiscussion, Discussion or
// Comment, given bare ("Summary") or after its table and a dot
// ("Discussion.Summary"), compared exactly; empty when it names none.
std::string schemaColumnName(const std::string& name);

// Creates the schema's 32 objects and the Configuration row holding version,
// in one transaction of the query: the first failure rolls everything back
// and is the result.
Message createSchema(Query& query, const std::string& version);

}  // namespace relationaldb
