#include "host/gui/DefaultAlgorithmController.h"

#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Parameter.h"
#include "host/gui/GuiThread.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/Algorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTextBlock>
#include <QTextLayout>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

namespace Ostrelan
{
	namespace
	{
		const char* const kDefaultAlgorithmControllerCategory = "GUI.Panel";

		bool isFalse(const std::string& text) { return text == "false" || text == "0"; }

		/// The tooltip of a setting: what the command line's description of the algorithm says about it.
		QString tooltipOf(const ParameterDescription& d)
		{
			std::string text = d.key + ": " + d.type;
			if (d.defaultValue)
				text += ", default " + (d.isEnumeration() ? d.displayValue(*d.defaultValue) : "\"" + *d.defaultValue + "\"");
			if (d.min || d.max)
				text += ", range " + d.rangeText();
			if (d.readOnly)
				text += ", read-only";
			if (d.isEnumeration())
				text += "\nallowed: " + d.choiceList();
			text += hasAttribute(d.attributes, "description") ? "\n" + attributeOf(d.attributes, "description") : "";
			return QString::fromStdString(text);
		}

		QString numberText(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

		/// A number box as wide as its value needs, with room for six digits at least. Qt's own size of a
		/// spin box follows its range (a range of ±10^15 asks for twenty digits), which a panel cannot
		/// give; the squeezed boxes it had instead showed two or three digits. Where the row is narrower the
		/// box keeps this much and the panel scrolls; where it is wider the box grows.
		template <class Box>
		class FittedBox : public Box
		{
		public:
			explicit FittedBox(QWidget* parent = nullptr)
				: Box(parent)
			{
				this->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
				// A longer value asks the layout for more room.
				QObject::connect(this, &Box::textChanged, this, [this]() { this->updateGeometry(); });
			}
			QSize sizeHint() const override { return fitted(); }
			QSize minimumSizeHint() const override { return fitted(); }

		private:
			QSize fitted() const
			{
				this->ensurePolished();
				const QFontMetrics fm(this->fontMetrics());
				const int text = std::max(fm.horizontalAdvance(this->text()),
										  fm.horizontalAdvance(this->prefix() + QStringLiteral("000000") + this->suffix()));
				QStyleOptionSpinBox option;
				this->initStyleOption(&option);
				// The inner line edit's margins and its cursor.
				const QSize contents(text + 6, this->lineEdit()->sizeHint().height());
				const QSize size = this->style()->sizeFromContents(QStyle::CT_SpinBox, &option, contents, this);
				return QSize(size.width(), Box::sizeHint().height());
			}
		};

		/// A double spin box that shows its value without trailing zeros ("512", "0.25"), so that a setting
		/// written without a type (a whole number looks like any other) reads naturally.
		class CompactDoubleSpinBox : public FittedBox<QDoubleSpinBox>
		{
		public:
			using FittedBox<QDoubleSpinBox>::FittedBox;
			QString textFromValue(double value) const override
			{
				QString text = locale().toString(value, 'f', decimals());
				const QChar point = locale().decimalPoint().front();
				if (text.contains(point))
				{
					while (text.endsWith('0'))
						text.chop(1);
					if (text.endsWith(point))
						text.chop(1);
				}
				text.remove(locale().groupSeparator());
				return text;
			}
		};

		/// A one-line field with room for a short path or name (twelve characters) however narrow the
		/// panel gets; Qt's own minimum is one character.
		class FieldEdit : public QLineEdit
		{
		public:
			using QLineEdit::QLineEdit;
			QSize minimumSizeHint() const override
			{
				const QSize base = QLineEdit::minimumSizeHint();
				const QFontMetrics fm(fontMetrics());
				return QSize(base.width() + std::max(0, fm.horizontalAdvance(QString(12, 'x')) - fm.maxWidth()), base.height());
			}
		};

		/// Whether a stored text is a long list of numbers (a matrix): more than a vector's four.
		bool isNumberList(const std::string& text)
		{
			const std::vector<std::string> words = settingWords(text);
			return words.size() > 4 &&
				   std::all_of(words.begin(), words.end(), [](const std::string& w) { return settingNumber(w).has_value(); });
		}

		/// A text shown whole, wrapped over as many lines as it needs: a matrix's sixteen numbers at full
		/// precision are far wider than a panel. It reads as one line: Return finishes the edit instead of
		/// breaking the line, Tab moves on, and the edit is finished when the focus leaves.
		class WrappedTextEdit : public QPlainTextEdit
		{
		public:
			std::function<void()> finished;

			WrappedTextEdit()
			{
				setTabChangesFocus(true);
				setLineWrapMode(QPlainTextEdit::WidgetWidth);
				setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
				setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
				setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
				setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
				connect(this, &QPlainTextEdit::textChanged, this, [this]() { fitHeight(); });
			}
			/// The text as one line (a pasted line break is a blank).
			QString text() const { return toPlainText().replace('\n', ' '); }
			void setTextSilent(const QString& text)
			{
				if (text == this->text())
					return;
				const bool blocked = blockSignals(true);
				setPlainText(text);
				blockSignals(blocked);
				fitHeight();
			}
			QSize sizeHint() const override { return QSize(QPlainTextEdit::sizeHint().width(), height()); }
			QSize minimumSizeHint() const override
			{
				return QSize(fontMetrics().horizontalAdvance(QString(12, 'x')) + 2 * frameWidth() + 8, height());
			}

		protected:
			void keyPressEvent(QKeyEvent* event) override
			{
				if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
				{
					if (finished)
						finished();
					return;
				}
				QPlainTextEdit::keyPressEvent(event);
			}
			void focusOutEvent(QFocusEvent* event) override
			{
				QPlainTextEdit::focusOutEvent(event);
				if (finished)
					finished();
			}
			void resizeEvent(QResizeEvent* event) override
			{
				QPlainTextEdit::resizeEvent(event);
				fitHeight();
			}

		private:
			/// As high as the wrapped text at the present width.
			void fitHeight()
			{
				int lines = 0;
				for (QTextBlock b = document()->firstBlock(); b.isValid(); b = b.next())
					lines += b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineCount() : 1;
				const QMargins m = contentsMargins();
				const int h = int(std::ceil(lines * fontMetrics().lineSpacing() + 2 * document()->documentMargin())) + m.top() +
							  m.bottom() + 2;
				if (h != height())
				{
					setFixedHeight(h);
					updateGeometry();
				}
			}
		};

		/// A row widget for an editor of several widgets, with its horizontal layout in `layout`.
		QWidget* newRow(QHBoxLayout*& layout)
		{
			auto* row = new QWidget;
			layout = new QHBoxLayout(row);
			layout->setContentsMargins(0, 0, 0, 0);
			return row;
		}

		/// Whether a typed parameter holds integers wider than a spin box's: they are edited as text.
		bool holdsWideInteger(const ParameterBase* typed)
		{
			return typed && (dynamic_cast<const Parameter<uint64_t>*>(typed) ||
							 dynamic_cast<const Parameter<std::optional<uint64_t>>*>(typed));
		}

		/// Whether the setting is a vector of two to four numbers, edited as one number box each.
		bool isShortVector(const ParameterDescription& d, const ParameterBase* typed)
		{
			return (d.components >= 2 && d.components <= 4) ||
				   (!typed && (d.type == "2 numbers" || d.type == "3 numbers" || d.type == "4 numbers"));
		}

		using RefusedText = std::function<void(const QString&)>;

		QSpinBox* makeIntBox(const ParameterDescription& d, QWidget* parent, RefusedText refused)
		{
			auto* box = new FittedBox<QSpinBox>(parent);
			box->setKeyboardTracking(false);
			QtHelpers::onRefusedText(box, std::move(refused));
			int lo = INT_MIN, hi = INT_MAX;
			if (d.min)
				if (auto v = settingNumber(*d.min))
					lo = int(std::clamp(*v, double(INT_MIN), double(INT_MAX)));
			if (d.max)
				if (auto v = settingNumber(*d.max))
					hi = int(std::clamp(*v, double(INT_MIN), double(INT_MAX)));
			box->setRange(lo, std::max(lo, hi));
			const std::string suffix = attributeOf(d.attributes, "suffix");
			if (!suffix.empty())
				box->setSuffix(QString::fromStdString(suffix));
			return box;
		}

		QDoubleSpinBox* makeDoubleBox(const ParameterDescription& d, QWidget* parent, RefusedText refused)
		{
			auto* box = new CompactDoubleSpinBox(parent);
			QtHelpers::onRefusedText(box, std::move(refused));
			box->setKeyboardTracking(false);
			int decimals = 6;
			if (auto v = settingNumber(attributeOf(d.attributes, "decimals")))
				decimals = std::clamp(int(*v), 0, 15);
			box->setDecimals(decimals);
			double lo = -1e15, hi = 1e15;
			if (d.min)
				if (auto v = settingNumber(*d.min))
					lo = *v;
			if (d.max)
				if (auto v = settingNumber(*d.max))
					hi = *v;
			box->setRange(lo, std::max(lo, hi));
			const std::string suffix = attributeOf(d.attributes, "suffix");
			if (!suffix.empty())
				box->setSuffix(QString::fromStdString(suffix));
			return box;
		}
	}

	/// The widgets of one parameter and how its value goes between them and the stored text.
	struct DefaultAlgorithmController::Editor
	{
		enum Kind
		{
			Check,
			Int,
			Double,
			Combo,
			Path,
			Vector,
			Text
		};

		ParameterDescription d;
		Kind kind = Text;
		/// The row (or the single editor) shown in the form.
		QWidget* widget = nullptr;
		QCheckBox* check = nullptr;
		QSpinBox* intBox = nullptr;
		QDoubleSpinBox* doubleBox = nullptr;
		QComboBox* combo = nullptr;
		QLineEdit* edit = nullptr;
		/// A long list of numbers, shown wrapped (instead of `edit`).
		WrappedTextEdit* area = nullptr;
		std::vector<QWidget*> parts;
		/// The check box that enables an optional value.
		QCheckBox* enable = nullptr;

		/// The stored text the widgets show.
		std::string text() const
		{
			if (enable && !enable->isChecked())
				return "";
			switch (kind)
			{
			case Check:
				return check->isChecked() ? "1" : "0";
			case Int:
				return std::to_string(intBox->value());
			case Double:
				return numberText(doubleBox->value()).toStdString();
			case Combo:
				return combo->currentIndex() < 0 ? d.value : combo->currentData().toString().toStdString();
			case Vector:
			{
				std::string out;
				for (QWidget* p : parts)
				{
					if (!out.empty())
						out += " ";
					if (auto* i = qobject_cast<QSpinBox*>(p))
						out += std::to_string(i->value());
					else
						out += numberText(static_cast<QDoubleSpinBox*>(p)->value()).toStdString();
				}
				return out;
			}
			case Path:
			case Text:
				return (area ? area->text() : edit->text()).toStdString();
			}
			return "";
		}

		/// Shows the stored text without any widget signal.
		void show(const std::string& stored)
		{
			if (enable)
			{
				QtHelpers::setSilent(enable, !stored.empty());
				for (QWidget* w : {static_cast<QWidget*>(intBox), static_cast<QWidget*>(doubleBox), static_cast<QWidget*>(edit),
								   static_cast<QWidget*>(area)})
					if (w)
						w->setEnabled(!stored.empty());
				if (stored.empty())
					return;
			}
			switch (kind)
			{
			case Check:
				QtHelpers::setSilent(check, isTrue(normalisedSettingWord(stored)));
				break;
			case Int:
				if (auto v = settingNumber(stored))
					QtHelpers::setSilent(intBox, int(std::clamp(*v, double(INT_MIN), double(INT_MAX))));
				break;
			case Double:
				if (auto v = settingNumber(stored))
					QtHelpers::setSilent(doubleBox, *v);
				break;
			case Combo:
			{
				int index = -1;
				const std::string name = d.displayValue(stored);
				for (int i = 0; i < combo->count(); ++i)
					if (combo->itemData(i).toString().toStdString() == stored || combo->itemText(i).toStdString() == name)
					{
						index = i;
						break;
					}
				QtHelpers::setSilent(combo, index);
				break;
			}
			case Vector:
			{
				const std::vector<std::string> t = settingWords(stored);
				for (size_t i = 0; i < parts.size() && i < t.size(); ++i)
					if (auto v = settingNumber(t[i]))
					{
						if (auto* s = qobject_cast<QSpinBox*>(parts[i]))
							QtHelpers::setSilent(s, int(std::clamp(*v, double(INT_MIN), double(INT_MAX))));
						else
							QtHelpers::setSilent(static_cast<QDoubleSpinBox*>(parts[i]), *v);
					}
				break;
			}
			case Path:
			case Text:
				if (area)
					area->setTextSilent(QString::fromStdString(stored));
				else
					QtHelpers::setSilent(edit, QString::fromStdString(stored));
				break;
			}
		}
	};

	DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const QString& title, bool showButtons,
														   bool unusedFlag)
		: AlgorithmController(algorithm, title.toStdString())
		, m_showButtons(showButtons)
		, m_unusedFlag(unusedFlag)
	{
		setObjectName("DefaultAlgorithmController");
	}

	DefaultAlgorithmController::~DefaultAlgorithmController()
	{
		// The algorithm's signals must not reach a half-destroyed panel.
		disconnectAll();
	}

	void DefaultAlgorithmController::init()
	{
		if (m_initialised)
			return;
		m_initialised = true;
		auto* top = new QVBoxLayout(this);
		top->setContentsMargins(4, 4, 4, 4);
		m_parameterLayout = new QVBoxLayout;
		m_parameterLayout->setContentsMargins(0, 0, 0, 0);
		top->addLayout(m_parameterLayout);

		if (algorithm())
		{
			if (m_showButtons)
				for (const Algorithm::Action& action : algorithm()->actions())
				{
					if (std::find(m_omittedActions.begin(), m_omittedActions.end(), action.id) != m_omittedActions.end())
						continue;
					auto* button = new QPushButton(QString::fromStdString(action.label), this);
					button->setObjectName(QString::fromStdString("action:" + action.id));
					const std::string id = action.id;
					connect(button, &QPushButton::clicked, this, [this, id]() { onAction(id); });
					top->addWidget(button);
					m_actionButtons.push_back(button);
				}
			if (!m_omitCompute)
			{
				m_computeButton = new QPushButton(tr("Compute"), this);
				m_computeButton->setObjectName("computeButton");
				connect(m_computeButton, &QPushButton::clicked, this, [this]() { onCompute(); });
				top->addWidget(m_computeButton);
			}
		}
		m_extraLayout = new QVBoxLayout;
		m_extraLayout->setContentsMargins(0, 0, 0, 0);
		top->addLayout(m_extraLayout);

		buildParameters();
		if (algorithm())
			// A background run may announce changes from its worker thread: the refresh is done on the GUI
			// thread.
			algorithm()->signalParametersChanged.connect(this, [this]() { GuiThread::call(this, [this]() { onAlgorithmParametersChanged(); }); });
	}

	std::vector<const ParameterBase*> DefaultAlgorithmController::typedParameters() const
	{
		std::vector<const ParameterBase*> typed;
		if (algorithm())
			for (const ParameterBase* p : algorithm()->parameters())
				typed.push_back(p);
		return typed;
	}

	const ParameterBase* DefaultAlgorithmController::typedParameter(const std::string& key) const
	{
		// Typed parameters are the algorithm's own, at the top of its tree.
		if (!algorithm() || key.find('/') != std::string::npos)
			return nullptr;
		for (const ParameterBase* p : algorithm()->parameters())
			if (p->name() == key)
				return p;
		return nullptr;
	}

	bool DefaultAlgorithmController::showsParameter(const std::string&) const { return true; }

	std::vector<const ParameterBase*> DefaultAlgorithmController::partParameters(const std::string&) const { return {}; }

	std::string DefaultAlgorithmController::structureOf(const Properties& configuration) const
	{
		// Everything that decides which widgets there are: keys, type codes, attributes and blocks, not
		// the values.
		std::string out;
		std::function<void(const Properties&, const std::string&)> walk = [&](const Properties& block, const std::string& prefix) {
			for (const auto& [n, v] : block.attributes())
				out += prefix + "@" + n + "=" + v + "\n";
			for (const std::string& name : block.paramNames())
			{
				out += prefix + name + ":" + std::to_string(block.paramType(name));
				for (const auto& [n, v] : block.paramAttributes(name))
					out += " " + n + "=" + v;
				out += "\n";
			}
			for (const Properties* sub : block.subPropertiesAll())
				walk(*sub, prefix + sub->name() + "/");
		};
		walk(configuration, "");
		return out;
	}

	void DefaultAlgorithmController::buildParameters()
	{
		if (!m_parameterLayout)
			return;
		++m_generation;
		if (m_parameters)
		{
			// The old widgets may be in the middle of emitting the signal that led here: they are silenced,
			// taken out and deleted on the next turn of the event loop.
			for (QObject* o : m_parameters->findChildren<QObject*>())
				o->blockSignals(true);
			m_parameterLayout->removeWidget(m_parameters);
			m_parameters->hide();
			m_parameters->setParent(nullptr);
			m_parameters->deleteLater();
			m_parameters = nullptr;
		}
		m_editors.clear();
		m_groups.clear();

		Properties configuration;
		if (algorithm())
			algorithm()->configuration(&configuration);
		m_structure = structureOf(configuration);
		m_parameters = new QWidget(this);
		m_parameters->setObjectName("parameters");
		buildBlock(configuration, "", m_parameters);
		m_parameterLayout->addWidget(m_parameters);
		refill(configuration);
		++m_buildCount;
		emit parametersRebuilt();
	}

	void DefaultAlgorithmController::buildBlock(const Properties& block, const std::string& prefix, QWidget* parent)
	{
		auto* outer = new QVBoxLayout(parent);
		outer->setContentsMargins(prefix.empty() ? 0 : 4, 2, 2, 2);
		auto* form = new QFormLayout;
		form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
		outer->addLayout(form);
		std::vector<const ParameterBase*> typed = partParameters(prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1));
		if (prefix.empty())
		{
			const std::vector<const ParameterBase*> own = typedParameters();
			typed.insert(typed.begin(), own.begin(), own.end());
		}
		const std::vector<ParameterDescription> all = describeParameters(block, typed);
		for (const std::string& name : block.paramNames())
		{
			const std::string key = prefix + name;
			auto it = std::find_if(all.begin(), all.end(), [&](const ParameterDescription& d) { return d.key == name; });
			if (it == all.end() || it->hidden || !showsParameter(key))
				continue;
			ParameterDescription d = *it;
			d.key = key;
			QWidget* editor = makeEditor(d);
			const std::string enabled = attributeOf(d.attributes, "enabled");
			if (d.readOnly || isFalse(enabled))
				editor->setEnabled(false);
			auto* label = new QLabel(QString::fromStdString(d.label), parent);
			label->setObjectName(QString::fromStdString("label:" + key));
			const QString tip = tooltipOf(d);
			label->setToolTip(tip);
			editor->setToolTip(tip);
			form->addRow(label, editor);
		}
		for (const Properties* sub : block.subPropertiesAll())
		{
			const Properties::Attributes& a = sub->attributes();
			if (isTrue(attributeOf(a, "hidden")))
				continue;
			const std::string path = prefix + sub->name();
			const std::string title = hasAttribute(a, "label") ? attributeOf(a, "label") : sub->name();
			auto* box = new QGroupBox(QString::fromStdString(title), parent);
			box->setObjectName(QString::fromStdString("block:" + path));
			auto* boxLayout = new QVBoxLayout(box);
			boxLayout->setContentsMargins(2, 2, 2, 2);
			auto* content = new QWidget(box);
			content->setObjectName(QString::fromStdString("content:" + path));
			boxLayout->addWidget(content);
			if (isTrue(attributeOf(a, "collapsible")))
			{
				// Collapsing hides the block's widgets; they keep their values and stay enabled.
				box->setCheckable(true);
				box->setChecked(true);
				connect(box, &QGroupBox::toggled, content, [content](bool on) { content->setVisible(on); });
			}
			buildBlock(*sub, path + "/", content);
			outer->addWidget(box);
			m_groups[path] = box;
		}
	}

	QWidget* DefaultAlgorithmController::makeEditor(const ParameterDescription& description)
	{
		auto editor = std::make_unique<Editor>();
		Editor& e = *editor;
		e.d = description;
		const ParameterDescription& d = e.d;
		const ParameterBase* typed = typedParameter(d.key);
		const std::function<void()> commit = commitOf(e);
		if (d.isEnumeration())
			makeChoiceEditor(e, commit);
		else if (d.type == "yes/no")
			makeYesNoEditor(e, commit);
		else if ((d.type == "integer" && !holdsWideInteger(typed)) || d.type == "number")
			makeNumberEditor(e, commit);
		else if (d.type == "file path")
			makePathEditor(e, commit);
		else if (isShortVector(d, typed))
			makeVectorEditor(e, commit);
		else
			makeTextEditor(e, commit);
		e.widget->setObjectName(QString::fromStdString(d.key));
		QWidget* widget = e.widget;
		m_editors[d.key] = std::move(editor);
		return widget;
	}

	std::function<void()> DefaultAlgorithmController::commitOf(Editor& e)
	{
		// Every change goes through here: written once, refused edits reported. An editor of widgets built
		// before the last rebuild writes nothing.
		const std::string key = e.d.key;
		const int generation = m_generation;
		Editor* editor = &e;
		return [this, editor, key, generation]() {
			if (generation != m_generation)
				return;
			const std::string text = editor->text();
			if (text == editor->d.value)
				return;
			writeParameter(key, text);
		};
	}

	std::function<void(const QString&)> DefaultAlgorithmController::refusedTextOf(Editor& e, int part)
	{
		// The number box has put the old value back; the text goes through the same check as any written
		// value, so that it is refused with the same reason.
		const std::string key = e.d.key;
		const int generation = m_generation;
		Editor* editor = &e;
		return [this, editor, key, generation, part](const QString& typed) {
			if (generation != m_generation)
				return;
			std::string text = typed.toStdString();
			if (part >= 0)
			{
				// A vector's text with the typed number in its place.
				std::vector<std::string> words = settingWords(editor->text());
				if (size_t(part) < words.size())
					words[size_t(part)] = text;
				text.clear();
				for (const std::string& w : words)
					text += (text.empty() ? "" : " ") + w;
			}
			writeParameter(key, text);
		};
	}

	void DefaultAlgorithmController::makeChoiceEditor(Editor& e, const std::function<void()>& commit)
	{
		e.kind = Editor::Combo;
		e.combo = new QComboBox;
		for (const ParameterChoice& c : e.d.choices)
			e.combo->addItem(QString::fromStdString(c.name), QString::fromStdString(c.code ? std::to_string(*c.code) : c.name));
		connect(e.combo, &QComboBox::currentIndexChanged, this, commit);
		e.widget = e.combo;
	}

	void DefaultAlgorithmController::makeYesNoEditor(Editor& e, const std::function<void()>& commit)
	{
		e.kind = Editor::Check;
		e.check = new QCheckBox;
		connect(e.check, &QCheckBox::toggled, this, commit);
		e.widget = e.check;
	}

	void DefaultAlgorithmController::makeNumberEditor(Editor& e, const std::function<void()>& commit)
	{
		QWidget* box = nullptr;
		if (e.d.type == "integer")
		{
			e.kind = Editor::Int;
			e.intBox = makeIntBox(e.d, nullptr, refusedTextOf(e, -1));
			connect(e.intBox, &QSpinBox::valueChanged, this, commit);
			box = e.intBox;
		}
		else
		{
			e.kind = Editor::Double;
			e.doubleBox = makeDoubleBox(e.d, nullptr, refusedTextOf(e, -1));
			connect(e.doubleBox, &QDoubleSpinBox::valueChanged, this, commit);
			box = e.doubleBox;
		}
		e.widget = box;
		if (e.d.optional)
			addEnableSwitch(e, box, commit);
	}

	void DefaultAlgorithmController::addEnableSwitch(Editor& e, QWidget* field, const std::function<void()>& commit)
	{
		QHBoxLayout* h = nullptr;
		QWidget* row = newRow(h);
		e.enable = new QCheckBox;
		e.enable->setObjectName(QString::fromStdString(e.d.key + ":set"));
		h->addWidget(e.enable);
		h->addWidget(field, 1);
		connect(e.enable, &QCheckBox::toggled, this, [field, commit](bool on) {
			field->setEnabled(on);
			commit();
		});
		e.widget = row;
	}

	void DefaultAlgorithmController::makePathEditor(Editor& e, const std::function<void()>& commit)
	{
		const QString objectName = QString::fromStdString(e.d.key);
		e.kind = Editor::Path;
		e.edit = new FieldEdit;
		e.edit->setObjectName(objectName + ":edit");
		auto* browse = new QToolButton;
		browse->setText("...");
		browse->setObjectName(objectName + ":browse");
		QHBoxLayout* h = nullptr;
		e.widget = newRow(h);
		h->addWidget(e.edit);
		h->addWidget(browse);
		connect(e.edit, &QLineEdit::editingFinished, this, commit);
		Editor* editor = &e;
		connect(browse, &QToolButton::clicked, this, [this, editor, commit]() {
			if (chooseFileFor(*editor))
				commit();
		});
	}

	bool DefaultAlgorithmController::chooseFileFor(Editor& e)
	{
		const std::string kind = attributeOf(e.d.attributes, "type");
		const QString filter = QString::fromStdString(attributeOf(e.d.attributes, "filter"));
		const QString dialogKey = QString::fromStdString((algorithm() ? algorithm()->factoryInfo().id : std::string()) + "/" + e.d.key);
		const QString caption = QString::fromStdString(e.d.label);
		QString chosen;
		if (kind == "OpenDirectory")
			chosen = QtHelpers::getExistingDirectory(this, caption, dialogKey);
		else if (kind == "SaveFile")
			chosen = QtHelpers::getSaveFilename(this, caption, dialogKey, filter);
		else
			chosen = QtHelpers::getOpenFilename(this, caption, dialogKey, filter);
		if (chosen.isEmpty())
			return false;
		QtHelpers::setSilent(e.edit, chosen);
		return true;
	}

	void DefaultAlgorithmController::makeVectorEditor(Editor& e, const std::function<void()>& commit)
	{
		const ParameterDescription& d = e.d;
		e.kind = Editor::Vector;
		const int n = d.components ? d.components : d.type[0] - '0';
		QHBoxLayout* h = nullptr;
		QWidget* row = newRow(h);
		for (int i = 0; i < n; ++i)
		{
			QWidget* part = nullptr;
			if (d.integral)
			{
				auto* s = makeIntBox(d, row, refusedTextOf(e, i));
				connect(s, &QSpinBox::valueChanged, this, commit);
				part = s;
			}
			else
			{
				auto* s = makeDoubleBox(d, row, refusedTextOf(e, i));
				connect(s, &QDoubleSpinBox::valueChanged, this, commit);
				part = s;
			}
			part->setObjectName(QString::fromStdString(d.key) + ":" + QString::number(i));
			h->addWidget(part, 1);
			e.parts.push_back(part);
		}
		e.widget = row;
	}

	void DefaultAlgorithmController::makeTextEditor(Editor& e, const std::function<void()>& commit)
	{
		e.kind = Editor::Text;
		QWidget* field = nullptr;
		if (isNumberList(e.d.value))
		{
			e.area = new WrappedTextEdit;
			e.area->finished = commit;
			field = e.area;
		}
		else
		{
			e.edit = new FieldEdit;
			connect(e.edit, &QLineEdit::editingFinished, this, commit);
			field = e.edit;
		}
		e.widget = field;
		if (e.d.optional)
			addEnableSwitch(e, field, commit);
	}

	void DefaultAlgorithmController::refill(const Properties& configuration)
	{
		for (auto& [key, editor] : m_editors)
		{
			std::string stored;
			if (!configuration.param(key, stored))
				continue;
			editor->d.value = stored;
			editor->show(stored);
		}
	}

	void DefaultAlgorithmController::updatePropertiesWidget()
	{
		if (!m_initialised || !algorithm())
			return;
		Properties configuration;
		algorithm()->configuration(&configuration);
		if (structureOf(configuration) != m_structure)
			buildParameters();
		else
			refill(configuration);
	}

	void DefaultAlgorithmController::onParameterChanged(const std::string&) {}

	void DefaultAlgorithmController::onAlgorithmParametersChanged()
	{
		// Our own edit refreshes once it has been written; other changes (code, the algorithm itself)
		// refresh on the next turn of the event loop, once for however many keys changed.
		if (m_writing || m_refreshScheduled)
			return;
		m_refreshScheduled = true;
		scheduleRefresh(0);
	}

	void DefaultAlgorithmController::refreshNowIfScheduled()
	{
		// The timer still comes and finds the refresh done.
		if (!m_refreshScheduled || (mainWindow() && mainWindow()->runningAlgorithm() == algorithm()))
			return;
		m_refreshScheduled = false;
		updatePropertiesWidget();
	}

	void DefaultAlgorithmController::scheduleRefresh(int delayMs)
	{
		QTimer::singleShot(delayMs, this, [this]() {
			// Done already, before a run started (refreshNowIfScheduled).
			if (!m_refreshScheduled)
				return;
			// The algorithm is not read while it runs: the refresh waits until the run has returned.
			if (mainWindow() && mainWindow()->runningAlgorithm() == algorithm())
			{
				scheduleRefresh(50);
				return;
			}
			m_refreshScheduled = false;
			updatePropertiesWidget();
		});
	}

	bool DefaultAlgorithmController::writeParameter(const std::string& key, const std::string& text)
	{
		if (!algorithm())
			return false;
		if (mainWindow() && mainWindow()->runningAlgorithm() == algorithm())
		{
			showMessage(tr("The settings cannot change while the algorithm runs"), true);
			updatePropertiesWidget();
			return false;
		}
		const auto it = m_editors.find(key);
		const QString label = QString::fromStdString(it != m_editors.end() ? it->second->d.label : key);
		// The same check of the value against its description as the command line and settings files make;
		// a key without a field (a hidden block's) is described from the algorithm's settings.
		Properties current;
		algorithm()->configuration(&current);
		const std::optional<ParameterDescription> described =
			it != m_editors.end() ? std::optional<ParameterDescription>(it->second->d) : describeParameter(current, key, typedParameters());
		std::string checked = text;
		if (described)
		{
			std::string why;
			const std::optional<std::string> stored = described->check(text, typedParameter(key), why);
			if (!stored)
			{
				showMessage(tr("\"%1\" is not a valid value for %2: %3").arg(QString::fromStdString(text), label, QString::fromStdString(why)),
							true);
				updatePropertiesWidget();
				return false;
			}
			checked = *stored;
		}
		// On top of the whole configuration, so that an algorithm that reads its settings as one block
		// sees every other setting unchanged.
		Properties changed = current;
		changed.setParam(key, checked);
		// An algorithm that refuses a value usually logs why; the panel then quotes that reason instead of
		// logging the refusal a second time. Edits are refused during runs, so only this thread logs here.
		std::string reason;
		const int sink = Log::addSink([&reason, self = QThread::currentThread()](const Log::Record& record) {
			if (record.level >= Log::WARNING && QThread::currentThread() == self)
				reason = record.text;
		});
		m_writing = true;
		algorithm()->configure(&changed);
		m_writing = false;
		Log::removeSink(sink);

		Properties after;
		algorithm()->configuration(&after);
		std::string kept;
		const bool refused = after.param(key, kept) && !settingKeptAsGiven(checked, kept);
		if (refused)
		{
			const QString message = tr("%1 refused \"%2\" and keeps \"%3\"")
										.arg(QString::fromStdString(algorithm()->factoryInfo().id), QString::fromStdString(text),
											 QString::fromStdString(kept));
			if (reason.empty())
				showMessage(message, true);
			else
			{
				m_lastMessage = message + ": " + QString::fromStdString(reason);
				if (mainWindow())
					mainWindow()->showStatus(m_lastMessage);
			}
		}
		else
			onParameterChanged(key);
		if (structureOf(after) != m_structure)
			buildParameters();
		else
			refill(after);
		return !refused;
	}

	void DefaultAlgorithmController::showMessage(const QString& message, bool error)
	{
		m_lastMessage = message;
		if (error)
			LOG_WARN(kDefaultAlgorithmControllerCategory, message.toStdString());
		if (mainWindow())
			mainWindow()->showStatus(message, error ? 0 : 5000);
	}

	void DefaultAlgorithmController::mousePressEvent(QMouseEvent* event)
	{
		// A disabled widget takes no click; the click comes here instead.
		for (QWidget* w = childAt(event->position().toPoint()); w && w != this; w = w->parentWidget())
			for (const auto& [key, editor] : m_editors)
				if (editor->widget == w)
				{
					if (w->isEnabled())
						break;
					const QString why = w->property("whyReadOnly").toString();
					showMessage(tr("%1 cannot be changed: %2")
									.arg(QString::fromStdString(editor->d.label),
										 why.isEmpty() ? tr("%1 keeps it read-only").arg(QString::fromStdString(
															 algorithm() ? algorithm()->factoryInfo().id : std::string("the algorithm")))
													   : why),
								true);
					event->accept();
					return;
				}
		QWidget::mousePressEvent(event);
	}

	int DefaultAlgorithmController::onCompute()
	{
		if (!algorithm())
			return Algorithm::Error;
		int status = Algorithm::Error;
		Properties before;
		algorithm()->configuration(&before);
		if (mainWindow())
		{
			status = mainWindow()->runAlgorithm(algorithm(), computeOptions());
		}
		else
		{
			algorithm()->compute();
			status = algorithm()->status();
		}
		m_lastMessage = mainWindow() ? mainWindow()->statusBar()->currentMessage() : QString();
		if (status == Algorithm::Success)
			reportSettingsChangedByRun(before);
		updatePropertiesWidget();
		return status;
	}

	MainWindowBase::RunOptions DefaultAlgorithmController::computeOptions() const
	{
		MainWindowBase::RunOptions options;
		options.takeOutput = true;
		options.addToHistory = m_addToHistory;
		options.expectNewData = m_expectsNewData;
		options.what = tr("Compute");
		options.background = m_runsInBackground;
		return options;
	}

	void DefaultAlgorithmController::reportSettingsChangedByRun(const Properties& before)
	{
		// A run that rewrites a setting (a range measured from the data, say) changes what the next run
		// does: the panel's field changes too, but that is easily missed, so the status and the log say it.
		Properties after;
		algorithm()->configuration(&after);
		QStringList changes;
		for (const auto& [key, editor] : m_editors)
		{
			std::string was, is;
			if (before.param(key, was) && after.param(key, is) && was != is)
				changes << tr("%1 from %2 to %3")
							   .arg(QString::fromStdString(editor->d.label), QString::fromStdString(was), QString::fromStdString(is));
		}
		if (changes.isEmpty() || !mainWindow())
			return;
		constexpr int kNamed = 3;
		QString list = QStringList(changes.mid(0, kNamed)).join(", ");
		if (changes.size() > kNamed)
			list += tr(" and %n more", nullptr, int(changes.size()) - kNamed);
		const QString changed = tr("the run changed %1").arg(list);
		if (m_lastMessage.isEmpty())
			m_lastMessage = changed;
		else if (m_lastMessage.endsWith('.'))
			m_lastMessage += " " + tr("The run changed %1").arg(list);
		else
			m_lastMessage += "; " + changed;
		mainWindow()->showStatus(m_lastMessage);
		// Under the window's category: its information is what the log view shows besides warnings.
		LOG_INFO("GUI.MainWindow", tr("%1: %2").arg(QString::fromStdString(title()), changed).toStdString());
	}

	int DefaultAlgorithmController::onAction(const std::string& id)
	{
		if (!algorithm())
			return Algorithm::Error;
		QString label = QString::fromStdString(id);
		for (const Algorithm::Action& a : algorithm()->actions())
			if (a.id == id)
				label = QString::fromStdString(a.label);
		int status = Algorithm::Error;
		if (mainWindow())
		{
			status = mainWindow()->runAlgorithm(algorithm(), MainWindowBase::RunOptions::step(label, m_runsInBackground),
				[this, id]() { return int(algorithm()->runAction(id)); });
		}
		else
			status = algorithm()->runAction(id);
		m_lastMessage = mainWindow() ? mainWindow()->statusBar()->currentMessage() : QString();
		updatePropertiesWidget();
		return status;
	}

	QWidget* DefaultAlgorithmController::editorOf(const std::string& key) const
	{
		auto it = m_editors.find(key);
		return it == m_editors.end() ? nullptr : it->second->widget;
	}

	QWidget* DefaultAlgorithmController::groupOf(const std::string& path) const
	{
		auto it = m_groups.find(path);
		return it == m_groups.end() ? nullptr : it->second;
	}
}
