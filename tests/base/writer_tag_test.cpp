// The writer's identity in the names of what it leaves in shared places, and the judgement of
// which writer is gone: only a process of this machine that no longer runs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "engine/base/files/owned_file_name.h"
#include "engine/base/process/writer_tag.h"
#include "engine/connectors/databases/postgres/upsert_sink.h"
#include "tests/support/gone_process.h"

namespace sorbel {
namespace {

TEST(WriterTag, NamesReadBackAndOnlyAGoneWriterOfThisMachineIsGone) {
  const std::string host = this_host_tag();
  ASSERT_EQ(host.size(), kHostTagLength);
  const std::uint32_t gone = testing_support::gone_process_id();
  const std::uint32_t live = static_cast<std::uint32_t>(::getpid());
  const std::string other_host = host == "00000000" ? "11111111" : "00000000";

  // The file and table names this process makes carry it, and are never judged gone.
  const std::string file = owned_file_name("part-00000-abc-c000", ".snappy.parquet");
  EXPECT_EQ(file, fmt::format("part-00000-abc-c000-sorbel-{}-{}.snappy.parquet", host, live));
  auto read_file = owned_file_writer(file);
  ASSERT_TRUE(read_file);
  EXPECT_EQ(read_file->host, host);
  EXPECT_EQ(read_file->pid, live);
  EXPECT_FALSE(writer_is_gone(*read_file));
  auto table = staging_table_name("Daily Orders-2024 with a rather long name");
  ASSERT_TRUE(table);
  EXPECT_LE(table->size(), 63u) << *table;
  EXPECT_TRUE(table->starts_with(fmt::format("sorbel_stage_{}_{}_daily_orders_2024_wi_", host, live))) << *table;
  auto read_table = staging_table_writer(*table);
  ASSERT_TRUE(read_table);
  EXPECT_EQ(read_table->pid, live);

  struct Case {
    std::string name;
    bool table;      // a staging table's name, else a file's
    bool has_owner;  // the name carries a writer
    bool dead;       // ... which is gone
  };
  const Case cases[] = {
      {fmt::format("sorbel_stage_{}_{}_t_abcdefghijkl", host, gone), true, true, true},
      {fmt::format("sorbel_stage_{}_{}_t_abcdefghijkl", host, live), true, true, false},
      {fmt::format("sorbel_stage_{}_{}_t_abcdefghijkl", other_host, gone), true, true, false},
      // The older names, a word and 12 random characters, carry no writer.
      {"sorbel_stage_orders_abcdefghijkl", true, false, false},
      {fmt::format("sorbel_stage_{}_{}_t_short", host, gone), true, false, false},
      {fmt::format("sorbel_stage_{}_{}x_t_abcdefghijkl", host, gone), true, false, false},
      {fmt::format("sorbel_stage_{}_99999999999_t_abcdefghijkl", host), true, false, false},
      {fmt::format("orders_{}_{}_t_abcdefghijkl", host, gone), true, false, false},
      {fmt::format("00000-0-u-sorbel-{}-{}.parquet", host, gone), false, true, true},
      {fmt::format("00000-0-u-sorbel-{}-{}.parquet", other_host, gone), false, true, false},
      {fmt::format("snap-1-1-u-sorbel-{}-{}.avro", host, live), false, true, false},
      {"part-00000-0a1b-c000.snappy.parquet", false, false, false},
      {fmt::format("00000-0-u-sorbel-{}-{}", host, gone), false, false, false},
      {fmt::format("00000-0-u-sorbel-{}-.parquet", host), false, false, false},
      {fmt::format("00000-0-u-sorbel-{}-{}.parquet", host.substr(0, 7) + "G", gone), false, false, false},
  };
  std::vector<std::string> tables;
  std::vector<std::string> dead_tables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WriterTag> owner = c.table ? staging_table_writer(c.name) : owned_file_writer(c.name);
    EXPECT_EQ(owner.has_value(), c.has_owner);
    if (owner) {
      EXPECT_EQ(writer_is_gone(*owner), c.dead);
    }
    if (c.table) tables.push_back(c.name);
    if (c.table && c.dead) dead_tables.push_back(c.name);
  }
  EXPECT_EQ(dead_staging_tables(tables), dead_tables);
}

}  // namespace
}  // namespace sorbel
