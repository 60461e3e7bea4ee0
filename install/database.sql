-- Schema of a fresh installation. Each statement stands alone; the setup
-- wizard runs them one by one. Times are Unix seconds.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `qd_users` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(64) NOT NULL DEFAULT '',
  `email` VARCHAR(255) NULL DEFAULT NULL,
  `password` VARCHAR(255) NOT NULL DEFAULT '',
  `role` TINYINT(4) NOT NULL DEFAULT 2 COMMENT '1=administrator 2=user',
  `status` TINYINT(4) NOT NULL DEFAULT 1 COMMENT '1=active 0=disabled',
  `max_sites` INT(11) NOT NULL DEFAULT 5,
  `plan_id` VARCHAR(32) NOT NULL DEFAULT '',
  `plan_expires_at` INT(11) NOT NULL DEFAULT 0,
  `max_sessions_month` INT(11) NOT NULL DEFAULT 0,
  `history_retention_days` INT(11) NOT NULL DEFAULT 0,
  `features_json` TEXT NULL,
  `reg_ip` VARCHAR(64) NOT NULL DEFAULT '',
  `reg_time` INT(11) NOT NULL DEFAULT 0,
  `last_ip` VARCHAR(64) NOT NULL DEFAULT '',
  `last_time` INT(11) NOT NULL DEFAULT 0,
  `login_token` VARCHAR(128) NOT NULL DEFAULT '',
  `token_expire_at` INT(11) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_qd_users_username` (`username`),
  KEY `idx_qd_users_email` (`email`),
  KEY `idx_qd_users_role_status` (`role`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='accounts';

CREATE TABLE IF NOT EXISTS `qd_agents` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `display_name` VARCHAR(64) NOT NULL DEFAULT '',
  `status` TINYINT(4) NOT NULL DEFAULT 0 COMMENT '1=console connected',
  `last_heartbeat_at` INT(11) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_qd_agents_user` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='agent profiles';

CREATE TABLE IF NOT EXISTS `qd_oauth_identities` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `provider` VARCHAR(64) NOT NULL DEFAULT '',
  `subject` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_qd_oauth_provider_subject` (`provider`, `subject`),
  UNIQUE KEY `uk_qd_oauth_user_provider` (`user_id`, `provider`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='linked sign-on identities';

CREATE TABLE IF NOT EXISTS `qd_plans` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `plan_id` VARCHAR(32) NOT NULL DEFAULT '',
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  `name_en` VARCHAR(64) NOT NULL DEFAULT '',
  `price_monthly` INT(11) NOT NULL DEFAULT 0,
  `price_yearly` INT(11) NOT NULL DEFAULT 0,
  `price_monthly_usd` INT(11) NOT NULL DEFAULT 0,
  `price_yearly_usd` INT(11) NOT NULL DEFAULT 0,
  `max_sites` INT(11) NOT NULL DEFAULT 0,
  `max_agents` INT(11) NOT NULL DEFAULT 0,
  `max_sessions_month` INT(11) NOT NULL DEFAULT 0,
  `history_retention_days` INT(11) NOT NULL DEFAULT 0,
  `features_json` TEXT NULL,
  `contact_only` TINYINT(4) NOT NULL DEFAULT 0,
  `purchasable` TINYINT(4) NOT NULL DEFAULT 0,
  `show_on_pricing` TINYINT(4) NOT NULL DEFAULT 0,
  `highlight` TINYINT(4) NOT NULL DEFAULT 0,
  `badge` VARCHAR(64) NOT NULL DEFAULT '',
  `badge_en` VARCHAR(64) NOT NULL DEFAULT '',
  `sort_order` INT(11) NOT NULL DEFAULT 0,
  `status` TINYINT(4) NOT NULL DEFAULT 1 COMMENT '1=active 0=inactive',
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_qd_plans_plan_id` (`plan_id`),
  KEY `idx_qd_plans_sort` (`sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='hosted plans';

CREATE TABLE IF NOT EXISTS `qd_sites` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `site_key` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `site_secret` VARCHAR(64) NOT NULL DEFAULT '',
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `allowed_domains` TEXT NULL,
  `widget_config` MEDIUMTEXT NULL,
  `notify_config` MEDIUMTEXT NULL,
  `status` TINYINT(4) NOT NULL DEFAULT 1 COMMENT '1=active 0=deleted',
  `report_daily_enabled` TINYINT(4) NOT NULL DEFAULT 0,
  `report_daily_hour` TINYINT(4) NOT NULL DEFAULT 21,
  `report_daily_minute` TINYINT(4) NOT NULL DEFAULT 30,
  `last_daily_report_key` VARCHAR(32) NOT NULL DEFAULT '',
  `widget_last_seen_at` BIGINT(20) NOT NULL DEFAULT 0,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  `updated_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_qd_sites_site_key` (`site_key`),
  KEY `idx_qd_sites_user_status` (`user_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='sites of the widget';

CREATE TABLE IF NOT EXISTS `qd_visitors` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `site_id` BIGINT(20) NOT NULL DEFAULT 0,
  `visitor_token` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `external_user_id` VARCHAR(64) NOT NULL DEFAULT '',
  `identity_verified` TINYINT(4) NOT NULL DEFAULT 0,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `email` VARCHAR(128) NOT NULL DEFAULT '',
  `meta_json` TEXT NULL,
  `phone` VARCHAR(32) NOT NULL DEFAULT '',
  `ip_first` VARCHAR(64) NOT NULL DEFAULT '',
  `ip_last` VARCHAR(64) NOT NULL DEFAULT '',
  `ip_country` VARCHAR(128) NOT NULL DEFAULT '',
  `ip_region` VARCHAR(128) NOT NULL DEFAULT '',
  `ip_city` VARCHAR(128) NOT NULL DEFAULT '',
  `ip_country_code` VARCHAR(16) NOT NULL DEFAULT '',
  `ua_raw` TEXT NULL,
  `browser` VARCHAR(32) NOT NULL DEFAULT '',
  `os` VARCHAR(32) NOT NULL DEFAULT '',
  `device_type` VARCHAR(16) NOT NULL DEFAULT '',
  `referrer` TEXT NULL,
  `landing_url` TEXT NULL,
  `utm_source` VARCHAR(128) NOT NULL DEFAULT '',
  `utm_medium` VARCHAR(128) NOT NULL DEFAULT '',
  `utm_campaign` VARCHAR(128) NOT NULL DEFAULT '',
  `visit_count` INT(11) NOT NULL DEFAULT 0,
  `first_seen_at` BIGINT(20) NOT NULL DEFAULT 0,
  `last_seen_at` BIGINT(20) NOT NULL DEFAULT 0,
  `lead_level` TINYINT(4) NOT NULL DEFAULT 0,
  `tags_json` TEXT NULL,
  `agent_notes` TEXT NULL,
  `lead_updated_at` BIGINT(20) NOT NULL DEFAULT 0,
  `lead_updated_by` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_qd_visitors_site_token` (`site_id`, `visitor_token`),
  KEY `idx_qd_visitors_site_seen` (`site_id`, `last_seen_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='widget visitors';

CREATE TABLE IF NOT EXISTS `qd_sessions` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `site_id` BIGINT(20) NOT NULL DEFAULT 0,
  `visitor_id` BIGINT(20) NOT NULL DEFAULT 0,
  `agent_id` BIGINT(20) NOT NULL DEFAULT 0,
  `status` TINYINT(4) NOT NULL DEFAULT 0 COMMENT '0=queued 1=active 2=closed',
  `source_url` TEXT NULL,
  `referrer` TEXT NULL,
  `unread_agent` INT(11) NOT NULL DEFAULT 0,
  `unread_visitor` INT(11) NOT NULL DEFAULT 0,
  `last_message_at` BIGINT(20) NOT NULL DEFAULT 0,
  `closed_at` BIGINT(20) NOT NULL DEFAULT 0,
  `im_snooze_until` BIGINT(20) NOT NULL DEFAULT 0,
  `last_agent_notify_at` BIGINT(20) NOT NULL DEFAULT 0,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  `updated_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_qd_sessions_site_visitor_status` (`site_id`, `visitor_id`, `status`),
  KEY `idx_qd_sessions_site_status_updated` (`site_id`, `status`, `updated_at`),
  KEY `idx_qd_sessions_status_last_message` (`status`, `last_message_at`),
  KEY `idx_qd_sessions_visitor` (`visitor_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='chat sessions';

CREATE TABLE IF NOT EXISTS `qd_messages` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `session_id` BIGINT(20) NOT NULL DEFAULT 0,
  `sender_type` TINYINT(4) NOT NULL DEFAULT 0 COMMENT '1=visitor 2=agent 3=system',
  `sender_id` BIGINT(20) NOT NULL DEFAULT 0,
  `msg_type` VARCHAR(16) NOT NULL DEFAULT 'text',
  `content` MEDIUMTEXT NULL,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_qd_messages_session_id` (`session_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='chat messages';

CREATE TABLE IF NOT EXISTS `qd_attachments` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT(20) NOT NULL DEFAULT 0 COMMENT 'uploading user, or the site owner for a visitor upload',
  `site_id` BIGINT(20) NOT NULL DEFAULT 0,
  `session_id` BIGINT(20) NOT NULL DEFAULT 0,
  `uploader_type` TINYINT(4) NOT NULL DEFAULT 0 COMMENT '1=visitor 2=agent',
  `uploader_id` BIGINT(20) NOT NULL DEFAULT 0,
  `msg_type` VARCHAR(16) NOT NULL DEFAULT 'file',
  `storage_key` VARCHAR(255) NOT NULL DEFAULT '',
  `file_name` VARCHAR(1024) NOT NULL DEFAULT '',
  `mime` VARCHAR(255) NOT NULL DEFAULT '',
  `size_bytes` BIGINT(20) NOT NULL DEFAULT 0,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_qd_attachments_user_created` (`user_id`, `created_at`),
  KEY `idx_qd_attachments_session` (`session_id`),
  KEY `idx_qd_attachments_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='stored chat attachments';

CREATE TABLE IF NOT EXISTS `qd_faq_items` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `site_id` BIGINT(20) NOT NULL DEFAULT 0,
  `question` TEXT NOT NULL,
  `keywords` TEXT NOT NULL,
  `answer` TEXT NOT NULL,
  `match_mode` VARCHAR(16) NOT NULL DEFAULT 'contains',
  `enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `sort_order` INT(11) NOT NULL DEFAULT 0,
  `hit_count` BIGINT(20) NOT NULL DEFAULT 0,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  `updated_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_qd_faq_items_site_enabled_sort` (`site_id`, `enabled`, `sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='FAQ entries of sites';

CREATE TABLE IF NOT EXISTS `qd_canned_replies` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `title` TEXT NOT NULL,
  `content` TEXT NOT NULL,
  `shortcut` VARCHAR(191) NOT NULL DEFAULT '',
  `sort_order` INT(11) NOT NULL DEFAULT 0,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  `updated_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_qd_canned_replies_user_sort` (`user_id`, `sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='canned replies of agents';

CREATE TABLE IF NOT EXISTS `qd_agent_link_tokens` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `token` CHAR(48) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `session_id` BIGINT(20) NOT NULL DEFAULT 0,
  `agent_id` BIGINT(20) NOT NULL DEFAULT 0,
  `expires_at` BIGINT(20) NOT NULL DEFAULT 0,
  `used_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_qd_agent_link_tokens_token` (`token`),
  KEY `idx_qd_agent_link_tokens_session` (`session_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='single-use deep links of IM alerts';

CREATE TABLE IF NOT EXISTS `qd_notify_events` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `session_id` BIGINT(20) NOT NULL DEFAULT 0,
  `channel` VARCHAR(32) NOT NULL DEFAULT '',
  `event_type` VARCHAR(32) NOT NULL DEFAULT '',
  `target` VARCHAR(512) NOT NULL DEFAULT '',
  `sent` TINYINT(4) NOT NULL DEFAULT 0,
  `error` TEXT NULL,
  `merged_count` INT(11) NOT NULL DEFAULT 1,
  `created_at` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_qd_notify_events_created` (`created_at`),
  KEY `idx_qd_notify_events_session` (`session_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='notification event log';

CREATE TABLE IF NOT EXISTS `qd_webhooks` (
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
