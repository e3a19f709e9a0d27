#include "plexo/rpc/mob/DebugBrowsePage.h"

#include <cstring>

namespace Plexo {

namespace {

const char PAGE_HEAD[] =
   "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
   "   \"http://www.w3.org/TR/html4/loose.dtd\">\n"
   "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
   "<html><head><title> Managed Object Browser </title>\n"
   "<style type=\"text/css\">\n"
   "<!--\n"
   "body { font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 12px; color: #000;"
   " background-color: #fff; margin-left: 2%; margin-right: 2%; }\n"
   "a, a:visited { color: #036; text-decoration: underline; }\n"
   "a:hover { color: #3366AA; text-decoration: none; }\n"
   "p.table-title { font-weight: bold; margin: 10px 0 5px 5px; }\n"
   "table { border-collapse: collapse; border-top: 1px solid #999; border-left: 1px solid #999; width: 100%; }\n"
   "td, th { font-size: 12px; padding: 5px 10px 5px 10px; border-bottom: 1px solid #999;"
   " border-right: 1px solid #999; vertical-align: top; }\n"
   "table.clean { border-top: 0px; border-left: 0px; width: auto; }\n"
   "td.clean { padding: 0px 10px 5px 0px; border-bottom: 0px; border-right: 0px; }\n"
   "th { background-color: #555555; color: #fff; text-transform: uppercase; font-size: 10px;"
   " text-align: left; white-space: nowrap; }\n"
   "tr.title td { background-color: #F0F8FF; }\n"
   "span.object { font-size: 150%; }\n"
   "span.property { font-size: 125%; padding-left: 1em; }\n"
   "td.c1, td.c2 { width: 1%; text-align: right; }\n"
   "span.nav-button { border-top: 1px solid #999; border-left: 1px solid #999; border-right: 1px solid #999;"
   " border-bottom: 0px; padding-left: 1em; padding-right: 1em; margin-right: 5px; text-decoration: none;"
   " cursor: pointer; background-color: #FFF0F0; color: #036; display: inline; float: left; }\n"
   "span.logout-button { float: right; margin-right: 0px; }\n"
   "td.header { background: aliceBlue; margin-top: 0px; border: 1px solid #999;"
   " padding: 5px 10px 5px 10px; width: 100%; }\n"
   "#header-table { padding: 0px; margin: 0px; border: 0px; width: 100%; }\n"
   "h1.title { font-size: 100%; }\n"
   "ul.noindent { margin-bottom: 0; margin-left: 1em; }\n"
   "h1 { font-size: 18px; font-weight: bold; color: #3366AA; margin-bottom: 25px; padding-bottom: 5px;"
   " border-bottom: 1px dashed #95a8a6; }\n"
   "input, textarea { font-family: verdana; width: 100%; font-size: 12px; }\n"
   "td.header-cont { border: 0px; padding: 0px; }\n"
   "-->\n"
   "</style>\n"
   "</head>\n"
   "<body>\n"
   "<script type=\"text/javascript\">\n"
   "/* <![CDATA[ */\n"
   "function openMethodInvocationWindow(svcName, moId, method, renderPandl) {\n"
   "   var url = svcName + \"/?moid=\" + escape(moId) + \"&method=\" + method;\n"
   "   if (renderPandl) {\n"
   "      url += \"&pandl=1\";\n"
   "   }\n"
   "   window.open(url, \"methodInvocation\", \"width=600,height=400,scrollbars=yes,toolbar=yes,resizable=yes\");\n"
   "}\n"
   "function invokeMethod() {\n"
   "   document.forms[\"method\"].submit();\n"
   "}\n"
   "function moreLessPropertyArray(obj) {\n"
   "   var table = obj.parentNode;\n"
   "   while (table != null && table.nodeName.toLowerCase() != \"table\") {\n"
   "      table = table.parentNode;\n"
   "   }\n"
   "   if (table == null) {\n"
   "      return;\n"
   "   }\n"
   "   var body = table.getElementsByTagName(\"tbody\")[0];\n"
   "   for (; body != null; body = body.nextSibling) {\n"
   "      if (body.nodeName.toLowerCase() != \"tbody\") {\n"
   "         continue;\n"
   "      }\n"
   "      if (body.style.display == \"none\") {\n"
   "         body.style.display = \"\";\n"
   "         body.folded = true;\n"
   "      } else if (body.folded) {\n"
   "         body.style.display = \"none\";\n"
   "      }\n"
   "   }\n"
   "   obj.firstChild.nodeValue = obj.firstChild.nodeValue == \"(more...)\" ? \"(less...)\" : \"(more...)\";\n"
   "}\n"
   "function showHideSecretField(obj, nonHiddenText) {\n"
   "   var shown = obj.textContent;\n"
   "   var marker = \"(click to show)\";\n"
   "   if (shown.length >= marker.length && shown.substring(shown.length - marker.length) == marker) {\n"
   "      obj.textContent = nonHiddenText + \" (click to hide)\";\n"
   "   } else {\n"
   "      obj.textContent = \"(not shown) (click to show)\";\n"
   "   }\n"
   "}\n"
   "/* ]]> */\n"
   "</script>\n";

const char PAGE_END[] = "  </body></html>";

void WriteText(Lattix::Writer* writer, const char* text, size_t length)
{
   writer->Write(text, static_cast<int32_t>(length));
}

} // namespace

void WriteDebugPageHead(Lattix::Writer* writer)
{
   WriteText(writer, PAGE_HEAD, std::strlen(PAGE_HEAD));
}

void WriteDebugPageEnd(Lattix::Writer* writer)
{
   WriteText(writer, PAGE_END, std::strlen(PAGE_END));
}

} // namespace Plexo
