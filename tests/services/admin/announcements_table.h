// The announcements table as start-up creates it in a schema that lacks it
// (install/database.sql does not hold it), for tests that open a fresh
// schema without going through start-up.
#pragma once

namespace quendal::testing {

inline constexpr const char* kCreateAnnouncementsTable =
    "CREATE TABLE IF NOT EXISTS `qd_announcements` ("
    "`id` BIGINT(20) NOT NULL AUTO_INCREMENT,"
    "`show_in_nav` TINYINT(1) NOT NULL DEFAULT 0,"
    "`nav_text_color` VARCHAR(32) NOT NULL DEFAULT '',"
    "`sort_order` INT(11) NOT NULL DEFAULT 0,"
    "`status` INT(11) NOT NULL DEFAULT 0,"
    "`title` VARCHAR(255) NOT NULL DEFAULT '',"
    "`body` MEDIUMTEXT NULL,"
    "`published_at` INT(11) NOT NULL DEFAULT 0,"
    "`created_at` INT(11) NOT NULL DEFAULT 0,"
    "`updated_at` INT(11) NOT NULL DEFAULT 0,"
    "`created_by` BIGINT(20) NOT NULL DEFAULT 0,"
    "PRIMARY KEY (`id`),"
    "KEY `idx_qd_announce_nav` (`show_in_nav`, `status`, `sort_order`),"
    "KEY `idx_qd_announce_pub` (`status`, `published_at`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

}  // namespace quendal::testing
