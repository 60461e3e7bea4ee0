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
  `subject` VARCHAR(255) NOT NULL DEFAULT '',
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
