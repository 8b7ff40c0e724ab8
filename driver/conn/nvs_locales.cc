// The block page and its lines in the ten locales of the rating component. Every locale's page is
// made from one layout with its own phrases when the component starts; the placeholders @URL@,
// @Reason@, @LINK@, @Type@ and @Version@ stand in that order in each.
#include "driver/conn/nvs.h"
#include "driver/platform/gf_platform.h"

namespace {

struct locale_row {
    const char* name;
    const char* lang; // the page's lang attribute
    // Page phrases: title, the page is unsafe, the administrator blocked it, what you can do,
    // go back, contest the rating, blocked by.
    const char* page[7];
    // Lines 1-8: safe, untested, suspicious, highly suspicious, dangerous, blocked by the
    // administrator, agent, appliance.
    const char* lines[8];
};

const locale_row kRows[NVS_LOCALES] = {
    {"en-us", "en",
     {"Page Blocked", "The page you requested is considered unsafe.",
      "Your administrator has blocked access to this page.", "What you can do", "Go back to the previous page",
      "Contest this rating", "Blocked by"},
     {"Risk Level: Safe", "Risk Level: Untested", "Risk Level: Suspicious", "Risk Level: Highly Suspicious",
      "Risk Level: Dangerous", "Reason: Blocked By Administrator", "Agent", "Appliance"}},
    {"ja-jp", "ja",
     {"ページがブロックされました", "要求されたページは安全でないと判断されました。",
      "管理者がこのページへのアクセスをブロックしています。", "対処方法", "前のページに戻る",
      "この評価に異議を申し立てる", "ブロック元:"},
     {"危険度: 安全", "危険度: 未評価", "危険度: 疑わしい", "危険度: 非常に疑わしい", "危険度: 危険",
      "理由: 管理者によるブロック", "エージェント", "アプライアンス"}},
    {"zh-cn", "zh-CN",
     {"网页已被阻止", "您请求的网页被认为不安全。", "管理员已阻止访问此网页。", "您可以执行的操作",
      "返回上一页", "对此评级提出异议", "阻止者"},
     {"风险级别: 安全", "风险级别: 未测试", "风险级别: 可疑", "风险级别: 高度可疑", "风险级别: 危险",
      "原因: 被管理员阻止", "代理", "设备"}},
    {"de-de", "de",
     {"Seite blockiert", "Die angeforderte Seite gilt als unsicher.",
      "Ihr Administrator hat den Zugriff auf diese Seite gesperrt.", "Was Sie tun können",
      "Zurück zur vorherigen Seite", "Diese Bewertung anfechten", "Blockiert durch"},
     {"Risikostufe: Sicher", "Risikostufe: Nicht getestet", "Risikostufe: Verdächtig",
      "Risikostufe: Sehr verdächtig", "Risikostufe: Gefährlich", "Grund: Vom Administrator gesperrt", "Agent",
      "Appliance"}},
    {"fr-fr", "fr",
     {"Page bloquée", "La page demandée est considérée comme dangereuse.",
      "Votre administrateur a bloqué l'accès à cette page.", "Que pouvez-vous faire ?",
      "Revenir à la page précédente", "Contester cette évaluation", "Bloqué par"},
     {"Niveau de risque : sûr", "Niveau de risque : non testé", "Niveau de risque : suspect",
      "Niveau de risque : très suspect", "Niveau de risque : dangereux",
      "Raison : bloqué par l'administrateur", "Agent", "Appliance"}},
    {"es-es", "es",
     {"Página bloqueada", "La página solicitada se considera peligrosa.",
      "Su administrador ha bloqueado el acceso a esta página.", "Qué puede hacer",
      "Volver a la página anterior", "Impugnar esta clasificación", "Bloqueado por"},
     {"Nivel de riesgo: seguro", "Nivel de riesgo: sin probar", "Nivel de riesgo: sospechoso",
      "Nivel de riesgo: muy sospechoso", "Nivel de riesgo: peligroso", "Motivo: bloqueado por el administrador",
      "Agente", "Dispositivo"}},
    {"it-it", "it",
     {"Pagina bloccata", "La pagina richiesta è considerata non sicura.",
      "L'amministratore ha bloccato l'accesso a questa pagina.", "Cosa è possibile fare",
      "Tornare alla pagina precedente", "Contestare questa valutazione", "Bloccato da"},
     {"Livello di rischio: sicuro", "Livello di rischio: non verificato", "Livello di rischio: sospetto",
      "Livello di rischio: molto sospetto", "Livello di rischio: pericoloso",
      "Motivo: bloccato dall'amministratore", "Agente", "Appliance"}},
    {"ru-ru", "ru",
     {"Страница заблокирована", "Запрошенная страница считается небезопасной.",
      "Администратор заблокировал доступ к этой странице.", "Что можно сделать",
      "Вернуться на предыдущую страницу", "Оспорить эту оценку", "Заблокировано:"},
     {"Уровень риска: безопасно", "Уровень риска: не проверено", "Уровень риска: подозрительно",
      "Уровень риска: очень подозрительно", "Уровень риска: опасно", "Причина: заблокировано администратором",
      "Агент", "Устройство"}},
    {"ko-kr", "ko",
     {"페이지 차단됨", "요청한 페이지는 안전하지 않은 것으로 간주됩니다.",
      "관리자가 이 페이지에 대한 액세스를 차단했습니다.", "조치 방법", "이전 페이지로 돌아가기",
      "이 등급에 이의 제기", "차단 주체:"},
     {"위험 수준: 안전", "위험 수준: 테스트되지 않음", "위험 수준: 의심스러움", "위험 수준: 매우 의심스러움",
      "위험 수준: 위험", "이유: 관리자가 차단함", "에이전트", "어플라이언스"}},
    {"zh-tw", "zh-TW",
     {"網頁已被封鎖", "您要求的網頁被視為不安全。", "管理員已封鎖此網頁的存取。", "您可以執行的動作",
      "返回上一頁", "對此評等提出異議", "封鎖者"},
     {"風險等級: 安全", "風險等級: 未測試", "風險等級: 可疑", "風險等級: 高度可疑", "風險等級: 危險",
      "原因: 被管理員封鎖", "代理程式", "設備"}},
};

// One layout for every page; the locale's phrases fill the %s.
const char kLayout[] =
    "<!DOCTYPE html>\n<html lang=\"%s\"><head><meta charset=\"utf-8\"><title>%s</title>\n"
    "<style>body{font-family:Arial,Helvetica,sans-serif;color:#222;margin:0;padding:24px}\n"
    ".box{background:#fff;border:1px solid #ccc;max-width:720px;margin:0 auto;padding:20px}\n"
    "h1{font-size:22px;color:#a00;margin:0 0 12px}.url{word-break:break-all}\n"
    ".what{background:#eef3f8;border:1px solid #c9d6e3;padding:10px 14px;margin-top:16px}\n"
    ".foot{text-align:right;font-size:11px;margin-top:18px}</style></head>\n"
    "<body><div class=\"box\"><h1>Lanterra Quorvane</h1>\n<p>%s</p>\n<p class=\"url\">URL: @URL@</p>\n"
    "<p>@Reason@</p>\n<p>%s</p>\n<div class=\"what\"><b>%s</b>\n<ul><li><a href=\"javascript:history.back()\">%s"
    "</a></li>\n<li><a href=\"@LINK@\">%s</a></li></ul></div>\n"
    "<div class=\"foot\">%s Norvessa, Lanterra Quorvane @Type@ @Version@</div></div></body></html>\n";

enum { PAGE_ROOM = 1280 };
char g_pages[NVS_LOCALES][PAGE_ROOM];
bool g_built;

void build_pages()
{
    if (g_built)
        return;
    for (int i = 0; i < NVS_LOCALES; ++i) {
        const locale_row& r = kRows[i];
        gf_snprintf(g_pages[i], PAGE_ROOM, kLayout, r.lang, r.page[0], r.page[1], r.page[2], r.page[3], r.page[4],
                    r.page[5], r.page[6]);
    }
    g_built = true;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

} // namespace

const char* nvs_locale_name(uint32_t index)
{
    return index < NVS_LOCALES ? kRows[index].name : nullptr;
}

const char* nvs_locale_text(uint32_t locale, uint32_t k)
{
    if (locale >= NVS_LOCALES || k > 8)
        return nullptr;
    if (k == 0) {
        build_pages();
        return g_pages[locale];
    }
    return kRows[locale].lines[k - 1];
}

int nvs_match_locale(const char* text, uint32_t len)
{
    if (len < 2)
        return -1;
    int partial = -1;
    for (int i = 0; i < NVS_LOCALES; ++i) {
        const char* n = kRows[i].name;
        if (lower(text[0]) != n[0] || lower(text[1]) != n[1])
            continue;
        partial = i;
        if (len > 4 && lower(text[3]) == n[3] && lower(text[4]) == n[4])
            return i;
    }
    return partial;
}

uint32_t nvs_score_row(int32_t score)
{
    if (score > 80)
        return 1;
    if (score == 71)
        return 2;
    if (score > 65)
        return 3;
    if (score > 50)
        return 4;
    if (score > 0)
        return 5;
    return 6;
}

const char* nvs_risk_word(int32_t score)
{
    static const char* const kWords[] = {"", "safe", "untested", "suspicious", "highlySuspicious", "dangerous",
                                         "adminBlocked"};
    return kWords[nvs_score_row(score)];
}
