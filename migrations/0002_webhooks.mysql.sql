-- The site owners' outbound webhooks.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `__PREFIX__webhooks` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT(20) NOT NULL DEFAULT 0 COMMENT 'the site owner',
  `url` VARCHAR(512) NOT NULL DEFAULT '',
  `secret` VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'HMAC-SHA256 signing key, empty for unsigned posts',
  `events` VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'comma-separated event names',
  `enabled` TINYINT(4) NOT NULL DEFAULT 1,
  `fail_count` INT(11) NOT NULL DEFAULT 0,
  `last_status` INT(11) NOT NULL DEFAULT 0,
  `last_error` VARCHAR(255) NOT NULL DEFAULT '',
  `last_sent_at` BIGINT(20) NOT NULL DEFAULT 0,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  `updated_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_qd_webhooks_user_enabled` (`user_id`, `enabled`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='outbound webhooks of site owners';
