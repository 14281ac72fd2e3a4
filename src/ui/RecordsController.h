#pragma once

#include "records/RecordsPager.h"

#include <QObject>

#include <memory>

namespace pelvanto::ui {

class RecordsTab;
class SettingsTab;

// The records tab's query buttons ("首页", "上一页", "下一页", "尾页", "未联系", "已联系",
// "今日提取", "全部", "搜索", "删除数据", "清除数据") connected to a RecordsPager. Lives on the
// UI thread.
class RecordsController final : public QObject
{
    Q_OBJECT

public:
    // pagerDeps.autoCheckOnline and pagerDeps.startOnlineCheck are supplied here: the first
    // reads "自动检测在线状态" of the settings tab, the second raises onlineCheckWanted().
    RecordsController(records::RecordsPager::Dependencies pagerDeps, RecordsTab& tab,
                      SettingsTab& settings, QObject* parent = nullptr);
    ~RecordsController() override;

    records::RecordsPager& pager() { return *m_pager; }

signals:
    // A page was shown while "自动检测在线状态" is checked: the online check of RecordsList
    // (the records tab's "更新在线") should run now.
    void onlineCheckWanted();

private:
    void search();

    RecordsTab& m_tab;
    std::unique_ptr<records::RecordsPager> m_pager;
};

} // namespace pelvanto::ui
